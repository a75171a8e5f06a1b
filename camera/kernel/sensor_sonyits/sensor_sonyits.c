/* Sony ITS camera module as a capture input: two modes programmed over I2C,
 * the mode file, and a one-register peek (/proc/fcap/sony_its/i2c) through
 * which the sensor daemon reads the module's registers. */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/delay.h>

/* Drives a Sony ITS camera module as an fcap capture input. The start hook runs the register
   programs over I2C under i2c_lock whenever the module is not marked programmed, then writes the
   window for the current mode; set_mode only files a request through request_mode. The proc i2c
   file lets user space name one register: its write handler reads that register in one combined
   transfer and its read handler prints the byte or "error". All hooks and files are tied together
   in the sensor_input table given to SENSOR_INPUT_MODULE. */
#define CHIP "Sony ITS"
#define I2C_BUS_ARG 60
#define SONYITS_SENSOR_ID 41
/* The same device as iaddr 0xE2 in 7-bit form: 0x71 << 1 = 0xE2, so the bus log shows the write at
   0xe2 and the read at 0xe3. */
#define SONYITS_PEEK_ADDR 0x71 /* 7-bit */

static unsigned int g_mode = 1;
static int bh_polarity;
static int bv_polarity;
static int bswap;
static unsigned short src;
static unsigned short iaddr = 0xE2;

module_param(g_mode, uint, 0644);
MODULE_PARM_DESC(g_mode, "Capture mode");
module_param(bh_polarity, int, 0644);
MODULE_PARM_DESC(bh_polarity, "Polarity H");
module_param(bv_polarity, int, 0644);
MODULE_PARM_DESC(bv_polarity, "Polarity V");
module_param(bswap, int, 0644);
MODULE_PARM_DESC(bswap, "Swap Device Cb Cr");
module_param(src, ushort, 0644);
MODULE_PARM_DESC(src, "Capture source number");
module_param(iaddr, ushort, 0644);
MODULE_PARM_DESC(iaddr, "i2c address");

#include "sensor_input.h"
#include "sonyits_programs.h"

enum { MODE_SXGA, MODE_HD720 };

static const char *const mode_name[] = {"SXGA", "HD720"};
/* Indexed by the mode enum, in step with mode_name; each entry holds kind, param, width and height
   in the order the tests read them back. */
static const struct vcap_norm mode_norm[] = {{9, 60, 1280, 960}, {9, 363, 1280, 720}};

/* Register peek: the register last written, then the value read back. */
static u8 i2c_register;
/* Starting at 1 with i2c_register 0 makes a read before any peek print "0x00\n". */
static u8 i2c_status = 1; /* 1 when the last peek succeeded */

static int set_norm(unsigned int mode, struct vcap_norm *norm)
{
    /* An out-of-range mode leaves *norm untouched, and both callers ignore the return. */
    if (mode >= ARRAY_SIZE(mode_norm))
        return -ENXIO;
    *norm = mode_norm[mode];
    return 0;
}

/* Always reports success: a failed pass is retried at the next start. */
static int input_device_init_ch0(int arg)
{
    unsigned int mode, seq;

    down(&i2c_lock);
    /* g_mode is read once under the lock, so the programs run and the window written afterwards
       agree even if the mode file changes g_mode meanwhile. */
    mode = g_mode;
    if (!i2c_init) {
        /* The request count is taken before the pass and handed to programming_done. A mode
           request filed while the pass runs therefore still stands, and the next start programs
           again, as the Sony ITS test of a start between storing and requesting shows. */
        seq = mode_requests;
        printk("input_device_init_ch0: Set I2C Command(%#x)\n", iaddr);
        RunProgram_ext(iaddr, MinimumStart_table, I2C_BUS_ARG, 1);
        mdelay(50);
        RunProgram_ext(iaddr, Direct, I2C_BUS_ARG, 1);
        if (mode == MODE_SXGA) {
            printk("(SXGA)");
            RunProgram_ext(iaddr, FullMode_1280x1024, I2C_BUS_ARG, 1);
        } else if (mode == MODE_HD720) {
            printk("(HD720)");
            RunProgram_ext(iaddr, FDMode_1280x720, I2C_BUS_ARG, 1);
        }
        RunProgram_ext(iaddr, Reflect1, I2C_BUS_ARG, 1);
        RunProgram_ext(iaddr, Reflect2, I2C_BUS_ARG, 1);
        /* Only Reflect3's result decides success; a failure in an earlier program is not seen
           here. */
        if (RunProgram_ext(iaddr, Reflect3, I2C_BUS_ARG, 1) == 0) {
            programming_done(seq);
            printk("OK!\n");
        } else {
            printk("Fail!\n");
        }
    }
    up(&i2c_lock);
    /* The window is written on every start, whether or not a pass ran. */
    set_norm(mode, &channel0->norm);
    /* Returns 0 even after "Fail!", because the module stays unmarked and the next start retries. */
    return 0;
}

static int input_device_reset(void)
{
    printk("input_device_reset\n");
    input_reset_common();
    return 0;
}

static void set_mode(unsigned int mode)
{
    if (mode != g_mode) {
        /* Logs the mode being left, before request_mode changes g_mode. */
        printk("Current mode:%s\n", mode_name[g_mode]);
        request_mode(&g_mode, mode);
    }
}

/* Reads one register of the module in one combined transfer. */
static void i2c_test_func(u8 reg)
{
    u8 val = 0;
    struct i2c_msg msgs[2];

    msgs[0].addr = SONYITS_PEEK_ADDR;
    msgs[0].flags = 0;
    msgs[0].len = 1;
    msgs[0].buf = &reg;
    msgs[1].addr = SONYITS_PEEK_ADDR;
    msgs[1].flags = I2C_M_RD;
    msgs[1].len = 1;
    msgs[1].buf = &val;
    /* On failure i2c_register keeps the register number just written, which the read handler hides
       behind "error". */
    if (DORV_i2c_xfer(msgs, 2, I2C_BUS_ARG) >= 0) {
        i2c_status = 1;
        i2c_register = val;
    } else {
        i2c_status = 0;
    }
}

static int proc_i2c_read_mode(char *page, char **start, off_t off, int count, int *eof, void *data)
{
    int len;

    if (i2c_status)
        len = sprintf(page, "0x%02x\n", i2c_register);
    else
        len = sprintf(page, "error");
    return proc_answer(page, start, off, count, eof, len);
}

/* A register number: "0x" or "0X" and hexadecimal digits, or decimal. */
static int proc_i2c_write_mode(struct file *file, const char __user *buffer, unsigned long count,
                               void *data)
{
    char head[2];
    unsigned int reg;
    int ret, hex;

    /* The two head bytes are copied only when there are two; with fewer, hex is false before head
       is read. */
    if (count >= 2 && copy_from_user(head, buffer, 2))
        goto fault;
    /* count > 2 demands something after the prefix, so a text of exactly "0x" is parsed as
       decimal. */
    hex = count > 2 && head[0] == '0' && (head[1] == 'x' || head[1] == 'X');
    ret = proc_write_number(buffer, count, hex ? 16 : 10, &reg);
    if (ret < 0)
        goto fault;
    /* A result of 0, a text holding no number, peeks nothing and leaves the last result in place. */
    if (ret) {
        /* Only the low 8 bits name the register: 258 (0x102) becomes 0x02. */
        i2c_register = reg & 0xff;
        i2c_test_func(i2c_register);
    }
    return count;

fault:
    printk("proc_i2c_write_mode : copy_from_user fail\n");
    return 0;
}

static void describe(struct vcap_input_desc *desc)
{
    /* The tests see these fields as raw bytes: interface 2 as 0x20 and swap as 0x80 in b[0], and
       the sync flag as 0x20 and vertical polarity as 0x01 in b[1]. */
    desc->interface = 2;
    desc->swap_cbcr = bswap != 0;
    desc->vs_polarity = bv_polarity != 0;
    desc->hs_polarity = bh_polarity != 0;
    desc->sync_flag = 1;
    desc->sensor_id = SONYITS_SENSOR_ID;
    desc->word28 = 800;
    set_norm(g_mode, &desc->norm);
}

static const struct sensor_proc_file sonyits_files[] = {
    {"i2c", proc_i2c_read_mode, proc_i2c_write_mode},
};

static const struct sensor_input sonyits_input = {
    .chip = CHIP,
    .proc_dir = "sony_its",
    .mode_names = mode_name,
    .n_modes = ARRAY_SIZE(mode_name),
    .mode = &g_mode,
    .src = &src,
    .layout = MODE_LIST_SEPARATED,
    .describe = describe,
    .start = input_device_init_ch0,
    .reset = input_device_reset,
    .first = FIRST_START_AT_REGISTER,
    .set_mode = set_mode,
    .files = sonyits_files,
    .n_files = ARRAY_SIZE(sonyits_files),
};

SENSOR_INPUT_MODULE(sonyits_input);
MODULE_DESCRIPTION("Sony ITS");
MODULE_VERSION("0.9.c");
MODULE_LICENSE("GPL");
