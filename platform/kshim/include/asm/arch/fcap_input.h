/* The capture driver's (fcap_common) interface for input modules: the input
 * descriptor a module fills and registers, and the driver's /proc helpers.
 *
 * On the camera the descriptor is a 52-byte record (32-bit pointers); its
 * offsets are asserted in the 32-bit layout check. The capture driver gives
 * the flag bits their meaning; the names here say how the modules use them.
 *
 *  byte 0   bits 0-1 port, bit 2 analog source, bits 4-6 interface code,
 *           bit 7 Cb/Cr swap
 *  byte 1   bit 0 vertical sync polarity, bit 1 horizontal sync polarity,
 *           bit 5 per-module sync flag, bit 6 analog field flag
 *  byte 2   bit 1 always set
 *   4  sensor identifier       16  norm (kind, param, width, height)
 *  12  per-module word         28  per-module value (0, 400 or 800)
 *  32  start   36  get   40  put   48  reset
 */
#ifndef KSHIM_ASM_ARCH_FCAP_INPUT_H
#define KSHIM_ASM_ARCH_FCAP_INPUT_H

#include "../../linux/types.h"

struct proc_dir_entry;

/* Highest input-interface version the modules were written for. */
#define FCAP_INPUT_API_VERSION 0x00010500u

struct vcap_norm {
    u16 kind;
    u16 param;
    u16 width;  /* pixels */
    u16 height; /* lines */
};

struct vcap_input_desc {
    /* byte 0 */
    u8 port : 2;
    u8 analog : 1;
    u8 rsvd0 : 1;
    u8 interface : 3;
    u8 swap_cbcr : 1;
    /* byte 1 */
    u8 vs_polarity : 1;
    u8 hs_polarity : 1;
    u8 rsvd1 : 3;
    u8 sync_flag : 1;
    u8 field_flag : 1;
    u8 rsvd2 : 1;
    /* byte 2 */
    u8 rsvd3 : 1;
    u8 enable : 1;
    u8 rsvd4 : 6;
    /* byte 3 */
    u8 rsvd5;
    u32 sensor_id;
    u32 rsvd8;
    u32 word12;
    struct vcap_norm norm;
    u32 rsvd24;
    u32 word28;
    int (*init)(int arg);
    int (*module_get)(void);
    void (*module_put)(void);
    void *rsvd44;
    int (*reset)(void);
};

#ifdef __cplusplus
extern "C" {
#endif

unsigned int fcap_drv_get_input_API_ver(void);
int fcap_input_register(struct vcap_input_desc *desc);
int fcap_input_unregister(struct vcap_input_desc *desc);
/* parent NULL: directly under /proc/fcap. */
struct proc_dir_entry *fcap_create_proc_entry(const char *name, mode_t mode,
                                              struct proc_dir_entry *parent);
void fcap_remove_proc_entry(struct proc_dir_entry *parent, struct proc_dir_entry *entry);

#ifdef __cplusplus
}
#endif

#endif
