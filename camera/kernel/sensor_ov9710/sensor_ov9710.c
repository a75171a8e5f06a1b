/* OmniVision OV9710 sensor behind its companion processor as a capture
 * input. The sensor is always programmed the same way; the two modes only
 * choose the capture window. Two descriptor settings follow the chip
 * revision the platform reports. */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/delay.h>
#include <asm/arch/platform.h>

#define CHIP "OV9710"
#define I2C_BUS_ARG 60
#define OV9710_SENSOR_ID 32
/* Revisions from this one on swap Cb/Cr and offer the 8-bit BT.601 bus. */
#define OV9710_REV_SWAP 4

static unsigned int g_mode = 1;
static int bh_polarity = 1;
static int bv_polarity;
static int bswap = -1;
static unsigned short use_8bit_601;
static unsigned short iaddr = 0x60;
static unsigned short freq_60 = 1;
static unsigned short src;

module_param(g_mode, uint, 0644);
MODULE_PARM_DESC(g_mode, "Capture mode");
module_param(bh_polarity, int, 0644);
MODULE_PARM_DESC(bh_polarity, "Polarity H");
module_param(bv_polarity, int, 0644);
MODULE_PARM_DESC(bv_polarity, "Polarity V");
module_param(bswap, int, 0644);
MODULE_PARM_DESC(bswap, "Swap Device Cb Cr");
module_param(use_8bit_601, ushort, 0644);
MODULE_PARM_DESC(use_8bit_601, "Use 8Bit 601");
module_param(iaddr, ushort, 0644);
MODULE_PARM_DESC(iaddr, "i2c address");
module_param(freq_60, ushort, 0644);
MODULE_PARM_DESC(freq_60, "CMOS frequence 50/60MHz");
module_param(src, ushort, 0644);
MODULE_PARM_DESC(src, "Capture source number");

#include "sensor_input.h"
#include "ov9710_programs.h"

static const char *const mode_name[] = {"640x400", "1280X800"};
static const u16 mode_size[][2] = {{640, 400}, {1280, 800}};

static int set_norm(unsigned int mode, struct vcap_norm *norm)
{
    ft_get_version();
    if (mode >= ARRAY_SIZE(mode_size))
        return -ENXIO;
    norm->kind = 2;
    norm->param = 1;
    norm->width = mode_size[mode][0];
    norm->height = mode_size[mode][1];
    return 0;
}

/* The window follows g_mode on every call; the sensor is programmed once. */
static int input_device_init_ch0(int arg)
{
    int ret = set_norm(g_mode, &channel0->norm);

    down(&i2c_lock);
    if (i2c_init) {
        up(&i2c_lock);
        return ret;
    }
    printk(KERN_INFO "OV9710: Set I2C Command(%#x) ", iaddr);
    if (RunProgram(iaddr, OV620_tokens, I2C_BUS_ARG) < 0)
        goto fail;
    udelay(2);
    if (RunProgram(iaddr, cmos_OV9710_tokens, I2C_BUS_ARG) < 0)
        goto fail;
    if (RunProgram(iaddr, cmos_mirror_tokens, I2C_BUS_ARG) < 0)
        goto fail;
    if (RunProgram(iaddr, freq_60 ? cmos_banding_60_tokens : cmos_banding_50_tokens, I2C_BUS_ARG) <
        0)
        goto fail;
    i2c_init = 1;
    printk("OK!\n");
    up(&i2c_lock);
    return 0;

fail:
    printk("Fail!\n");
    up(&i2c_lock);
    return -ENXIO;
}

static int input_device_reset(void)
{
    input_reset_common();
    return 0;
}

static int proc_read_mode(char *page, char **start, off_t off, int count, int *eof, void *data)
{
    return mode_read_b(page, start, off, count, eof, mode_name, ARRAY_SIZE(mode_name), g_mode);
}

/* The sensor needs no reprogramming: the next start takes the new window. */
static int proc_write_mode(struct file *file, const char __user *buffer, unsigned long count,
                           void *data)
{
    unsigned int mode;
    int ret = proc_write_number(buffer, count, "%u\n", &mode);

    if (ret < 0)
        return 0;
    if (ret && mode < ARRAY_SIZE(mode_name))
        g_mode = mode;
    return count;
}

static int __init input_init(void)
{
    unsigned int rev = ft_get_version() & 0xf;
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
    if (bswap < 0)
        bswap = rev >= OV9710_REV_SWAP;
    input_desc_common(channel0, src);
    channel0->interface = 2;
    channel0->swap_cbcr = bswap != 0;
    channel0->vs_polarity = bv_polarity != 0;
    channel0->hs_polarity = bh_polarity != 0;
    channel0->word28 = 400;
    if (use_8bit_601 && rev >= OV9710_REV_SWAP) {
        channel0->interface = 1;
        channel0->sync_flag = 1;
    }
    set_norm(g_mode, &channel0->norm);

    /* Programmed before registration; the load does not depend on it. */
    input_device_init_ch0(0);
    channel0->sensor_id = OV9710_SENSOR_ID;
    channel0->init = input_device_init_ch0;
    channel0->reset = input_device_reset;
    ret = fcap_input_register(channel0);
    if (ret < 0)
        goto free_desc;
    ret = input_proc_init(CHIP, "OV9710", proc_read_mode, proc_write_mode);
    if (ret)
        goto unregister_desc;
    return 0;

unregister_desc:
    fcap_input_unregister(channel0);
free_desc:
    kfree(channel0);
    channel0 = NULL;
    return ret;
}

static void __exit input_exit(void)
{
    input_proc_exit();
    input_desc_release();
}

module_init(input_init);
module_exit(input_exit);
MODULE_DESCRIPTION("OV9710");
MODULE_VERSION("0.9.c");
MODULE_LICENSE("GPL");
