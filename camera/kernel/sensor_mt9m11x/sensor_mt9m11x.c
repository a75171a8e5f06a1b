/* Micron MT9M111 and MT9M112 1.3-megapixel system-on-chip sensors as
 * capture inputs: one source built twice (SENSOR_MT9M111 picks the first).
 * Each programs a common set-up and then its VGA or SXGA program. */
#include <linux/module.h>
#include <linux/init.h>

#define I2C_BUS_ARG 45

#ifdef SENSOR_MT9M111
#define CHIP "MT9M111"
#define PROC_DIR "mt9m111"
#define SENSOR_ID 38
#define WORD28 0
#define VGA_HEIGHT 480
#define DEFAULT_IADDR 0xBA
#else
#define CHIP "MT9M112"
#define PROC_DIR "mt9m112"
#define SENSOR_ID 16
#define WORD28 400
#define VGA_HEIGHT 512
#define DEFAULT_IADDR 0x90
#endif

static unsigned short src = 1;
static unsigned short iaddr = DEFAULT_IADDR;

module_param(src, ushort, 0644);
MODULE_PARM_DESC(src, "Capture source number");
module_param(iaddr, ushort, 0644);
MODULE_PARM_DESC(iaddr, "i2c address");

#ifdef SENSOR_MT9M111
static unsigned int g_mode;
#else
static unsigned int g_mode = 1;
module_param(g_mode, uint, 0644);
MODULE_PARM_DESC(g_mode, "Capture mode");
#endif

#include "sensor_input.h"
#ifdef SENSOR_MT9M111
#include "mt9m111_programs.h"
#else
#include "mt9m112_programs.h"
#endif

enum { MODE_VGA, MODE_SXGA };

static const char *const mode_name[] = {"VGA", "SXGA"};
static const u16 mode_size[][2] = {{640, VGA_HEIGHT}, {1280, 1024}};

/* Writes width and height only, and only for a known mode. */
static void set_norm(unsigned int mode, struct vcap_norm *norm)
{
    if (mode >= ARRAY_SIZE(mode_size))
        return;
    norm->width = mode_size[mode][0];
    norm->height = mode_size[mode][1];
}

static int input_device_init_ch0(int arg)
{
    unsigned int mode, seq;

    down(&i2c_lock);
    if (i2c_init) {
        up(&i2c_lock);
        return 0;
    }
    mode = g_mode;
    seq = mode_requests;
    printk(KERN_INFO CHIP ": Set I2C Command(%#x) ", iaddr);
    if (RunProgram(iaddr, cmos_tokens, I2C_BUS_ARG) < 0)
        goto fail;
    if (mode == MODE_VGA) {
        printk("(VGA)");
        if (RunProgram(iaddr, vga_res_tokens, I2C_BUS_ARG) < 0)
            goto fail;
    } else if (mode == MODE_SXGA) {
        printk("(SXGA)");
        if (RunProgram(iaddr, sxga_res_tokens, I2C_BUS_ARG) < 0)
            goto fail;
    }
    programming_done(seq);
    printk("OK!\n");
    set_norm(mode, &channel0->norm);
    up(&i2c_lock);
    return 0;

fail:
    printk("Fail!\n");
    up(&i2c_lock);
    return -ENXIO;
}

static void set_mode(unsigned int mode)
{
#ifdef SENSOR_MT9M111
    /* Programs the sensor again even for the current mode. */
    request_mode(&g_mode, mode);
#else
    if (mode != g_mode)
        request_mode(&g_mode, mode);
#endif
}

static void describe(struct vcap_input_desc *desc)
{
    desc->sensor_id = SENSOR_ID;
    desc->word28 = WORD28;
    set_norm(g_mode, &desc->norm);
}

static const struct sensor_input mt9m11x_input = {
    .chip = CHIP,
    .proc_dir = PROC_DIR,
    .mode_names = mode_name,
    .n_modes = ARRAY_SIZE(mode_name),
    .mode = &g_mode,
    .src = &src,
    .layout = MODE_LIST_SEPARATED,
    .describe = describe,
    .start = input_device_init_ch0,
    .reset = input_reset_common,
#ifdef SENSOR_MT9M111
    /* The MT9M111 waits for the capture driver's first start. */
    .first = FIRST_START_NONE,
#else
    /* The MT9M112 is programmed once at load, whatever the registration
     * returned. */
    .first = FIRST_START_AT_REGISTER,
#endif
    .set_mode = set_mode,
};

SENSOR_INPUT_MODULE(mt9m11x_input);
#ifdef SENSOR_MT9M111
MODULE_DESCRIPTION("Micron MT9M111");
#else
MODULE_DESCRIPTION("Micron MT9M112");
#endif
MODULE_VERSION("0.9.c");
MODULE_LICENSE("GPL");
