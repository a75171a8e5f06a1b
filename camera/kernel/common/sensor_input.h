/* Sensor-input framework: what every video-source module compiles into
 * itself (each module keeps a private copy; nothing here is exported).
 *
 *  - the runners of register programs: null-ended tables of text lines, one
 *    I2C write per line, and the doorbell runner for parts that must be idle
 *    before each write;
 *  - the module state, the reference and reset callbacks;
 *  - the mode file /proc/fcap/<source>/mode, read in one of two layouts and
 *    written as a decimal mode number;
 *  - the common steps of module load and unload.
 *
 * A module defines `g_mode`, `mode_name` and its start routine
 * `input_device_init_ch0`, includes this file once, and builds its callbacks
 * from the pieces here. */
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

static const char program_delims[] __maybe_unused = " \r\n\t";

/* ---- module state ---- */

static struct semaphore i2c_lock __maybe_unused = __SEMAPHORE_INITIALIZER(i2c_lock, 1);
/* 1 once the sensor is programmed for the current mode; under i2c_lock */
static int i2c_init __maybe_unused;
/* Counts mode-file writes that asked for programming; a pass that sees it
 * change while it runs leaves i2c_init clear so the next start programs the
 * new mode. */
static unsigned int mode_requests __maybe_unused;
static struct vcap_input_desc *channel0 __maybe_unused;
static struct proc_dir_entry *root __maybe_unused, *mode_entry __maybe_unused;

/* ---- number reader and line splitter ---- */

static int __maybe_unused hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* "0x" (lower-case x) and hexadecimal digits, or decimal with optional
 * leading white space and sign; a number ends at the first character that
 * cannot continue it. Anything else, and NULL, reads as 0. */
static int __maybe_unused atoi(const char *s)
{
    int v = 0, neg = 0;

    if (!s)
        return 0;
    if (s[0] == '0' && s[1] == 'x' && hexval(s[2]) >= 0) {
        for (s += 2; hexval(*s) >= 0; s++)
            v = v * 16 + hexval(*s);
        return v;
    }
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v')
        s++;
    if (*s == '-' || *s == '+')
        neg = *s++ == '-';
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    return neg ? -v : v;
}

/* Splits line in place at every delimiter (two in a row make an empty
 * token) and stores the tokens and a final NULL in tokens, which holds
 * PROGRAM_TOKENS_MAX + 1 entries. Returns the number of tokens, or -E2BIG
 * when the line holds more than PROGRAM_TOKENS_MAX. */
static int __maybe_unused substring(char **tokens, char *line, const char *delims)
{
    int n = 0;
    char *p = line;

    for (;;) {
        if (n == PROGRAM_TOKENS_MAX)
            return -E2BIG;
        tokens[n++] = p;
        p = strpbrk(p, delims);
        if (!p)
            break;
        *p++ = '\0';
    }
    tokens[n] = NULL;
    return n;
}

/* ---- register programs ---- */

/* Turns one line into its message bytes; the count, or a negative error
 * for a line beyond the bounds. */
static int __maybe_unused program_line_bytes(const char *line, u8 *bytes)
{
    char buf[PROGRAM_LINE_MAX];
    char *tokens[PROGRAM_TOKENS_MAX + 1];
    int n, i;

    if (strlcpy(buf, line, sizeof(buf)) >= sizeof(buf)) {
        printk(KERN_ERR "program line too long: %.32s...\n", line);
        return -E2BIG;
    }
    n = substring(tokens, buf, program_delims);
    if (n < 0) {
        printk(KERN_ERR "program line has more than %d numbers: %.32s...\n", PROGRAM_TOKENS_MAX,
               line);
        return n;
    }
    for (i = 0; i < n; i++)
        bytes[i] = atoi(tokens[i]) & 0xff;
    return n;
}

static void __maybe_unused sleep_one_tick(void)
{
    signed long left = 1;

    while (left > 0) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        left = schedule_timeout(left);
    }
}

/* Polls the command register until the part is idle. A poll the bus does
 * not acknowledge counts as idle: the line write that follows then fails
 * and ends the program instead of polling a missing part ten million
 * times. */
static void __maybe_unused check_doorbell(u16 iaddr, int bus_arg)
{
    u8 reg[2] = {DOORBELL_REG >> 8, DOORBELL_REG & 0xff};
    u8 val[2];
    struct i2c_msg msgs[2];
    long polls;

    msgs[0].addr = iaddr >> 1;
    msgs[0].flags = 0;
    msgs[0].len = sizeof(reg);
    msgs[0].buf = reg;
    msgs[1].addr = iaddr >> 1;
    msgs[1].flags = I2C_M_RD;
    msgs[1].len = sizeof(val);
    msgs[1].buf = val;
    for (polls = 0; polls < DOORBELL_POLLS_MAX; polls++) {
        val[0] = 0;
        if (DORV_i2c_xfer(msgs, 2, bus_arg) != 2 || !(val[0] & DOORBELL_BUSY))
            return;
    }
    printk("check_doorbell err\n");
}

static int __maybe_unused run_program(u16 iaddr, const char *const *prog, int bus_arg, int sleep,
                                      int doorbell)
{
    u8 bytes[PROGRAM_TOKENS_MAX];
    struct i2c_msg msg;
    int n, ret;

    if (!prog)
        return 0;
    for (; *prog; prog++) {
        n = program_line_bytes(*prog, bytes);
        if (n < 0)
            return -1;
        if (doorbell)
            check_doorbell(iaddr, bus_arg);
        msg.addr = iaddr >> 1;
        msg.flags = 0;
        msg.len = n;
        msg.buf = bytes;
        ret = DORV_i2c_xfer(&msg, 1, bus_arg);
        if (ret != 1) {
            printk("err(i2c_xfer)::%d\n!", ret);
            return -1;
        }
        if (sleep)
            sleep_one_tick();
    }
    return 0;
}

/* Runs a register program; with sleep set, one scheduler tick after each
 * line. 0 when every line was written, -1 at the first failed line. */
static int __maybe_unused RunProgram_ext(u16 iaddr, const char *const *prog, int bus_arg, int sleep)
{
    return run_program(iaddr, prog, bus_arg, sleep, 0);
}

static int __maybe_unused RunProgram(u16 iaddr, const char *const *prog, int bus_arg)
{
    return run_program(iaddr, prog, bus_arg, 0, 0);
}

/* The same, waiting for the command doorbell before each line. */
static int __maybe_unused RunProgram_ext_9v136(u16 iaddr, const char *const *prog, int bus_arg,
                                               int sleep)
{
    return run_program(iaddr, prog, bus_arg, sleep, 1);
}

static int __maybe_unused RunProgram_9v136(u16 iaddr, const char *const *prog, int bus_arg)
{
    return run_program(iaddr, prog, bus_arg, 0, 1);
}

/* ---- callbacks ---- */

static int __maybe_unused vcap_module_get(void)
{
    return try_module_get(THIS_MODULE);
}

static void __maybe_unused vcap_module_put(void)
{
    module_put(THIS_MODULE);
}

/* The next start programs the sensor again. */
static void __maybe_unused input_reset_common(void)
{
    down(&i2c_lock);
    i2c_init = 0;
    up(&i2c_lock);
}

/* A mode-file write that wants the sensor programmed for mode: the mode is
 * stored and published (write barrier) before the request, and the request
 * is made under i2c_lock, which the pass holds while it reads both. A start
 * that runs before the request then already programs the new mode; one that
 * ran before the store leaves the request pending for the next start. Never
 * the other way round, which would mark the old mode done and lose the new
 * one until a reset. */
static void __maybe_unused request_mode(unsigned int *mode_var, unsigned int mode)
{
    *(volatile unsigned int *)mode_var = mode;
    smp_wmb();
    down(&i2c_lock);
    mode_requests++;
    i2c_init = 0;
    up(&i2c_lock);
}

/* End of a programming pass that began when mode_requests was seq: the
 * sensor counts as programmed only if no new mode arrived meanwhile. */
static void __maybe_unused programming_done(unsigned int seq)
{
    i2c_init = seq == mode_requests;
}

/* ---- mode file ---- */

/* Hands back the text built in page from offset off, as read_proc does. */
static int __maybe_unused proc_answer(char *page, char **start, off_t off, int count, int *eof,
                                      int len)
{
    if (off >= len) {
        *eof = 1;
        return 0;
    }
    *start = page + off;
    len -= off;
    if (len > count)
        len = count;
    else
        *eof = 1;
    return len;
}

static const char __maybe_unused *mode_text(const char *const *names, unsigned int n,
                                            unsigned int mode)
{
    return mode < n ? names[mode] : "";
}

/* "Mode: 0:%s  1:%s\n" then "Current mode:%s\n". */
static int __maybe_unused mode_read_a(char *page, char **start, off_t off, int count, int *eof,
                                      const char *const *names, unsigned int n, unsigned int mode)
{
    int len = sprintf(page, "Mode:");
    unsigned int i;

    for (i = 0; i < n; i++)
        len += sprintf(page + len, "%s%u:%s", i ? "  " : " ", i, names[i]);
    len += sprintf(page + len, "\nCurrent mode:%s\n", mode_text(names, n, mode));
    return proc_answer(page, start, off, count, eof, len);
}

/* "Mode:" then "%i:%s " per mode, "\n", then "Current Mode:%s\n". */
static int __maybe_unused mode_read_b(char *page, char **start, off_t off, int count, int *eof,
                                      const char *const *names, unsigned int n, unsigned int mode)
{
    int len = sprintf(page, "Mode:");
    unsigned int i;

    for (i = 0; i < n; i++)
        len += sprintf(page + len, "%i:%s ", i, names[i]);
    len += sprintf(page + len, "\nCurrent Mode:%s\n", mode_text(names, n, mode));
    return proc_answer(page, start, off, count, eof, len);
}

/* Reads a written number: copies at most the buffer's room minus one (a
 * longer write is cut there, and still taken whole by the caller). 1 with
 * *value set, 0 when the text does not begin with a number, -EFAULT when
 * the bytes cannot be fetched. */
static int __maybe_unused proc_write_number(const char __user *buffer, unsigned long count,
                                            const char *fmt, unsigned int *value)
{
    char buf[MODE_WRITE_MAX];
    unsigned long n = min_t(unsigned long, count, sizeof(buf) - 1);

    if (copy_from_user(buf, buffer, n))
        return -EFAULT;
    buf[n] = '\0';
    return sscanf(buf, fmt, value) == 1;
}

/* ---- load and unload ---- */

static int __maybe_unused input_api_check(const char *chip)
{
    if (fcap_drv_get_input_API_ver() > FCAP_INPUT_API_VERSION) {
        printk(KERN_ERR "%s(%s): Driver version is not compatibility with fcap_common.ko.!\n", chip,
               "input_init");
        return -EFAULT;
    }
    return 0;
}

static struct vcap_input_desc __maybe_unused *input_desc_alloc(void)
{
    struct vcap_input_desc *desc = kmalloc(sizeof(*desc), GFP_KERNEL);

    if (desc)
        memset(desc, 0, sizeof(*desc));
    return desc;
}

/* The fields every module fills the same way. */
static void __maybe_unused input_desc_common(struct vcap_input_desc *desc, unsigned short src)
{
    desc->port = src & 3;
    desc->enable = 1;
    desc->module_get = vcap_module_get;
    desc->module_put = vcap_module_put;
}

/* Creates /proc/fcap/<dir> and its mode file. */
static int __maybe_unused input_proc_init(const char *chip, const char *dir, read_proc_t *read_mode,
                                          write_proc_t *write_mode)
{
    root = fcap_create_proc_entry(dir, S_IFDIR | S_IRUGO | S_IXUGO, NULL);
    if (!root) {
        printk(KERN_ERR "%s(%s): Fail to create proc root!\n\n", chip, "proc_init");
        return -EINVAL;
    }
    root->owner = THIS_MODULE;
    mode_entry = fcap_create_proc_entry("mode", S_IRUGO | S_IXUGO, root);
    if (!mode_entry) {
        printk(KERN_ERR "%s(%s): Fail to create proc mode!\n\n", chip, "proc_init");
        goto remove_root;
    }
    mode_entry->read_proc = read_mode;
    mode_entry->write_proc = write_mode;
    mode_entry->owner = THIS_MODULE;
    return 0;

remove_root:
    fcap_remove_proc_entry(NULL, root);
    root = NULL;
    return -EINVAL;
}

static void __maybe_unused input_proc_exit(void)
{
    fcap_remove_proc_entry(root, mode_entry);
    fcap_remove_proc_entry(NULL, root);
    mode_entry = NULL;
    root = NULL;
}

static void __maybe_unused input_desc_release(void)
{
    fcap_input_unregister(channel0);
    kfree(channel0);
    channel0 = NULL;
}

#endif
