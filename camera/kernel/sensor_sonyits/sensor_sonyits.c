/* Sony ITS camera module as a capture input: two modes programmed over I2C,
 * the mode file, and a one-register peek (/proc/fcap/sony_its/i2c) through
 * which the sensor daemon reads the module's registers. */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/delay.h>

#define CHIP "Sony ITS"
#define I2C_BUS_ARG 60
#define SONYITS_SENSOR_ID 41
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
static const struct vcap_norm mode_norm[] = {{9, 60, 1280, 960}, {9, 363, 1280, 720}};

static struct proc_dir_entry *i2c_entry;
/* Register peek: the register last written, then the value read back. */
static u8 i2c_register;
static u8 i2c_status = 1; /* 1 when the last peek succeeded */

static int set_norm(unsigned int mode, struct vcap_norm *norm)
{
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
    mode = g_mode;
    if (!i2c_init) {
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
        if (RunProgram_ext(iaddr, Reflect3, I2C_BUS_ARG, 1) == 0) {
            programming_done(seq);
            printk("OK!\n");
        } else {
            printk("Fail!\n");
        }
    }
    up(&i2c_lock);
    set_norm(mode, &channel0->norm);
    return 0;
}

static int input_device_reset(void)
{
    printk("input_device_reset\n");
    input_reset_common();
    return 0;
}

static int proc_read_mode(char *page, char **start, off_t off, int count, int *eof, void *data)
{
    return mode_read_a(page, start, off, count, eof, mode_name, ARRAY_SIZE(mode_name), g_mode);
}

static int proc_write_mode(struct file *file, const char __user *buffer, unsigned long count,
                           void *data)
{
    unsigned int mode;
    int ret = proc_write_number(buffer, count, "%u\n", &mode);

    if (ret < 0)
        return 0;
    if (ret && mode < ARRAY_SIZE(mode_name) && mode != g_mode) {
        printk("Current mode:%s\n", mode_name[g_mode]);
        request_mode(&g_mode, mode);
    }
    return count;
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

    if (count >= 2 && copy_from_user(head, buffer, 2))
        goto fault;
    hex = count > 2 && head[0] == '0' && (head[1] == 'x' || head[1] == 'X');
    ret = proc_write_number(buffer, count, hex ? "%x\n" : "%u\n", &reg);
    if (ret < 0)
        goto fault;
    if (ret) {
        i2c_register = reg & 0xff;
        i2c_test_func(i2c_register);
    }
    return count;

fault:
    printk("proc_i2c_write_mode : copy_from_user fail\n");
    return 0;
}

static int __init input_init(void)
{
    int ret;

    if (g_mode >= ARRAY_SIZE(mode_name)) {
        printk(KERN_ERR CHIP "(%s): Capture mode %u is out of range!\n", __FUNCTION__, g_mode);
        return -EINVAL;
    }
    ret = input_api_check(CHIP);
    if (ret)
        return ret;
    channel0 = input_desc_alloc();
    if (!channel0)
        return -ENOMEM;
    input_desc_common(channel0, src);
    channel0->interface = 2;
    channel0->swap_cbcr = bswap != 0;
    channel0->vs_polarity = bv_polarity != 0;
    channel0->hs_polarity = bh_polarity != 0;
    channel0->sync_flag = 1;
    channel0->sensor_id = SONYITS_SENSOR_ID;
    channel0->word28 = 800;
    set_norm(g_mode, &channel0->norm);
    channel0->init = input_device_init_ch0;
    channel0->reset = input_device_reset;

    ret = fcap_input_register(channel0);
    input_device_init_ch0(0);
    if (ret < 0)
        goto free_desc;
    ret = input_proc_init(CHIP, "sony_its", proc_read_mode, proc_write_mode);
    if (ret)
        goto unregister_desc;
    i2c_entry = fcap_create_proc_entry("i2c", S_IRUGO | S_IXUGO, root);
    if (!i2c_entry) {
        printk(KERN_ERR CHIP "(%s): Fail to create proc mode!\n\n", "proc_init");
        ret = -EINVAL;
        goto remove_proc;
    }
    i2c_entry->read_proc = proc_i2c_read_mode;
    i2c_entry->write_proc = proc_i2c_write_mode;
    i2c_entry->owner = THIS_MODULE;
    return 0;

remove_proc:
    input_proc_exit();
unregister_desc:
    fcap_input_unregister(channel0);
free_desc:
    kfree(channel0);
    channel0 = NULL;
    return ret;
}

static void __exit input_exit(void)
{
    fcap_remove_proc_entry(root, i2c_entry);
    input_proc_exit();
    input_desc_release();
}

module_init(input_init);
module_exit(input_exit);
MODULE_DESCRIPTION("Sony ITS");
MODULE_VERSION("0.9.c");
MODULE_LICENSE("GPL");
