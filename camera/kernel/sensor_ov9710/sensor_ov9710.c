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

/* The sensor needs no reprogramming: the next start takes the new window. */
static void set_mode(unsigned int mode)
{
    g_mode = mode;
}

static void describe(struct vcap_input_desc *desc)
{
    unsigned int rev = ft_get_version() & 0xf;

    if (bswap < 0)
        bswap = rev >= OV9710_REV_SWAP;
    desc->interface = 2;
    desc->swap_cbcr = bswap != 0;
    desc->vs_polarity = bv_polarity != 0;
    desc->hs_polarity = bh_polarity != 0;
    desc->word28 = 400;
    if (use_8bit_601 && rev >= OV9710_REV_SWAP) {
        desc->interface = 1;
        desc->sync_flag = 1;
    }
    set_norm(g_mode, &desc->norm);
    desc->sensor_id = OV9710_SENSOR_ID;
}

/* Programmed before registration; the load does not depend on it. */
static const struct sensor_input ov9710_input = {
    .chip = CHIP,
    .proc_dir = "OV9710",
    .mode_names = mode_name,
    .n_modes = ARRAY_SIZE(mode_name),
    .mode = &g_mode,
    .src = &src,
    .layout = MODE_LIST_TERMINATED,
    .describe = describe,
    .start = input_device_init_ch0,
    .reset = input_reset_common,
    .first = FIRST_START_BEFORE_REGISTER,
    .set_mode = set_mode,
};

SENSOR_INPUT_MODULE(ov9710_input);
MODULE_DESCRIPTION("OV9710");
MODULE_VERSION("0.9.c");
MODULE_LICENSE("GPL");
