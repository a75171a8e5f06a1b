/* The chip's FTSSP010 audio port driver, as a codec module uses it: the
 * port record it returns (32-bit offsets asserted in the layout check), the
 * codec callbacks and clock table a codec hands it. */
#ifndef KSHIM_ASM_ARCH_FTSSP010_H
#define KSHIM_ASM_ARCH_FTSSP010_H

#include "../../linux/types.h"

struct module;
struct snd_card;
struct snd_pcm_substream;
struct snd_pcm_runtime;

#define FTSSP010_MODE_MASTER 0x08 /* bit 3 of the mode word: the port drives the I2S clocks */

/* What a codec gives the port driver, in this order. */
struct ftssp010_codec_ops {
    struct module *owner;
    int (*startup)(void *chip);
    int (*open)(void *chip, struct snd_pcm_substream *substream);
    int (*prepare)(void *chip, void *unused, struct snd_pcm_runtime *runtime);
    int (*close)(void *chip);
    void *rsvd;
};

/* Sampling rates with one master-clock value each. */
struct ftssp010_clock_table {
    const unsigned int *rates;
    const unsigned int *mclk;
    u32 rsvd;
    u32 count;
};

struct ftssp010_port {
    u32 rsvd0;
    unsigned long hw; /* 4: handed to ftssp010_ssp_hw_init */
    u32 rsvd8[2];
    u32 mode; /* 16 */
    u32 rsvd20[6];
    struct snd_card *card; /* 44 */
    u32 rsvd48;
    void *private_data; /* 52: the codec's chip record */
    u8 rsvd56[108];
    void *codec; /* 164: the codec's chip record */
    u8 rsvd168[105];
    u8 flag273; /* 273 */
    u8 rsvd274[54];
    const struct ftssp010_clock_table *clock_table; /* 328 */
};

#ifdef __cplusplus
extern "C" {
#endif

/* Claims audio port `which`; the port record or an error pointer. */
struct ftssp010_port *ftssp010_ssp_probe(int which, struct module *owner);
void ftssp010_ssp_hw_init(unsigned long hw);
void ftssp010_ssp_remove(struct ftssp010_port *port);

#ifdef __cplusplus
}
#endif

#endif
