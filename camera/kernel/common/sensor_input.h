/* Sensor-input framework: what every video-source module links into itself
 * (sensor_input.c, built into each module; nothing here is exported).
 *
 *  - the runners of register programs: null-ended tables of text lines, one
 *    I2C write per line, and the doorbell runner for parts that must be idle
 *    before each write;
 *  - the module state shared by a module's start and reset callbacks and its
 *    mode file;
 *  - the mode file /proc/fcap/<source>/mode, read in one of two layouts and
 *    written as a decimal mode number;
 *  - module load and unload: a module describes itself in one
 *    struct sensor_input, registered from its init routine and withdrawn
 *    from its exit routine (SENSOR_INPUT_MODULE writes both). */
#ifndef SENSOR_INPUT_H
#define SENSOR_INPUT_H

#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/sched.h>
#include <linux/proc_fs.h>
#include <linux/i2c.h>
#include <asm/semaphore.h>
#include <asm/system.h>
#include <asm/uaccess.h>
#include <asm/arch/dorv_i2c.h>
#include <asm/arch/fcap_input.h>

/* Bounds of one program line: the working buffers live on the stack. */
#define PROGRAM_LINE_MAX 256 /* characters, terminator included */
#define PROGRAM_TOKENS_MAX 30
/* A busy command register is polled this often before the line is written anyway. */
#define DOORBELL_POLLS_MAX 10000000
/* Register of the MT9V136 host-command doorbell (bit 15 busy). */
#define DOORBELL_REG 0x0040
#define DOORBELL_BUSY 0x80 /* bit 15, in the high byte read first */
/* A mode-file write holds at most this many characters plus the terminator. */
#define MODE_WRITE_MAX 20

/* How the mode file lists the modes. */
enum mode_list_layout {
    /* "Mode: 0:%s  1:%s\n": entries separated by two spaces, then
     * "Current mode:%s\n". */
    MODE_LIST_SEPARATED,
    /* "Mode:0:%s 1:%s \n": each entry followed by one space, then
     * "Current Mode:%s\n". */
    MODE_LIST_TERMINATED,
};

/* When the load programs the sensor the first time. */
enum sensor_first_start {
    FIRST_START_NONE,            /* at the capture driver's first start */
    FIRST_START_BEFORE_REGISTER, /* before registration; the load does not depend on it */
    FIRST_START_AT_REGISTER,     /* after registration, whatever it returned */
    FIRST_START_REGISTERED,      /* once registration succeeded */
};

/* A file beside the mode file in /proc/fcap/<source>. */
struct sensor_proc_file {
    const char *name;
    read_proc_t *read;
    write_proc_t *write;
};

/* What a video-source module tells the framework about itself. */
struct sensor_input {
    const char *chip;     /* the name its load messages begin with */
    const char *proc_dir; /* /proc/fcap/<proc_dir> */
    const char *const *mode_names;
    unsigned int n_modes;
    unsigned int *mode;        /* the module's g_mode */
    const unsigned short *src; /* capture source number (module parameter) */
    enum mode_list_layout layout;
    /* Fills the module's own fields of the zeroed descriptor; the port,
     * enable flag and reference callbacks are set already. */
    void (*describe)(struct vcap_input_desc *desc);
    int (*start)(int arg);         /* the descriptor's init callback */
    int (*reset)(void);            /* its reset callback, or NULL */
    enum sensor_first_start first; /* when the load calls first_start */
    /* The first programming; NULL calls start(0). */
    void (*first_start)(void);
    /* A written mode number below n_modes; NULL when a write changes nothing. */
    void (*set_mode)(unsigned int mode);
    const struct sensor_proc_file *files; /* further files, in creation order */
    unsigned int n_files;
    const char *load_error; /* printed when the load fails after allocating, or NULL */
};

/* ---- module state ---- */

extern struct semaphore i2c_lock;
/* 1 once the sensor is programmed for the current mode; under i2c_lock */
extern int i2c_init;
/* Counts mode-file writes that asked for programming; a pass that sees it
 * change while it runs leaves i2c_init clear so the next start programs the
 * new mode. */
extern unsigned int mode_requests;
/* The registered descriptor, from load to unload. */
extern struct vcap_input_desc *channel0;

/* ---- load and unload ---- */

/* Checks the mode and the capture driver's interface, fills and registers
 * the descriptor, programs the sensor when input->first says, and creates
 * /proc/fcap/<proc_dir> with the mode file and input->files. 0, or a
 * negative errno with everything undone. input stays referenced until
 * sensor_input_unregister. */
int sensor_input_register(const struct sensor_input *input);
/* Removes the files, unregisters and frees the descriptor. An input that is
 * not the registered one (or NULL) changes nothing. */
void sensor_input_unregister(const struct sensor_input *input);

/* The init and exit routines of a module that is one input: the load
 * registers it, the unload withdraws it. */
#define SENSOR_INPUT_MODULE(in)                                                                    \
    static int __init input_init(void)                                                             \
    {                                                                                              \
        return sensor_input_register(&(in));                                                       \
    }                                                                                              \
    static void __exit input_exit(void)                                                            \
    {                                                                                              \
        sensor_input_unregister(&(in));                                                            \
    }                                                                                              \
    module_init(input_init);                                                                       \
    module_exit(input_exit)

/* ---- number reader and line splitter ---- */

extern const char program_delims[];
/* "0x" (lower-case x) and hexadecimal digits, or decimal with optional
 * leading white space and sign; a number ends at the first character that
 * cannot continue it. Anything else, and NULL, reads as 0. */
int atoi(const char *s);
/* Splits line in place at every delimiter (two in a row make an empty
 * token) and stores the tokens and a final NULL in tokens, which holds
 * PROGRAM_TOKENS_MAX + 1 entries. Returns the number of tokens, or -E2BIG
 * when the line holds more than PROGRAM_TOKENS_MAX. */
int substring(char **tokens, char *line, const char *delims);
/* Turns one program line into its message bytes (PROGRAM_TOKENS_MAX room);
 * the count, or a negative error for a line beyond the bounds. */
int program_line_bytes(const char *line, u8 *bytes);

/* ---- register programs ---- */

/* Runs a register program; with sleep set, one scheduler tick after each
 * line. 0 when every line was written, -1 at the first failed line. */
int RunProgram_ext(u16 iaddr, const char *const *prog, int bus_arg, int sleep);
int RunProgram(u16 iaddr, const char *const *prog, int bus_arg);
/* The same, waiting for the command doorbell before each line. */
int RunProgram_ext_9v136(u16 iaddr, const char *const *prog, int bus_arg, int sleep);
int RunProgram_9v136(u16 iaddr, const char *const *prog, int bus_arg);

/* ---- start, reset and mode changes ---- */

/* The next start programs the sensor again; 0. A module's reset callback. */
int input_reset_common(void);
/* A mode-file write that wants the sensor programmed for mode (stored in
 * *mode_var); see sensor_input.c for the order of the steps. */
void request_mode(unsigned int *mode_var, unsigned int mode);
/* End of a programming pass that began when mode_requests was seq; call
 * with i2c_lock held. */
void programming_done(unsigned int seq);

/* ---- /proc files ---- */

/* Hands back the text built in page from offset off, as read_proc does. */
int proc_answer(char *page, char **start, off_t off, int count, int *eof, int len);
/* The mode file's text: the modes' names in layout, then the current one. */
int mode_list_read(char *page, char **start, off_t off, int count, int *eof,
                   enum mode_list_layout layout, const char *const *names, unsigned int n,
                   unsigned int mode);
/* Reads a written number in base 10 or 16 (which takes a leading "0x"):
 * copies at most the buffer's room minus one (a longer write is cut there,
 * and still taken whole by the caller). 1 with *value set, 0 when the text
 * does not begin with a number or the number does not fit 32 bits, -EFAULT
 * when the bytes cannot be fetched. */
int proc_write_number(const char __user *buffer, unsigned long count, unsigned int base,
                      unsigned int *value);

#endif
