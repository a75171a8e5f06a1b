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

static int input_device_reset(void)
{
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
    if (!ret || mode >= ARRAY_SIZE(mode_name))
        return count;
#ifdef SENSOR_MT9M111
    /* Programs the sensor again even for the current mode. */
    request_mode(&g_mode, mode);
#else
    if (mode != g_mode)
        request_mode(&g_mode, mode);
#endif
    return count;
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
    channel0->sensor_id = SENSOR_ID;
    channel0->word28 = WORD28;
    set_norm(g_mode, &channel0->norm);
    channel0->init = input_device_init_ch0;
    channel0->reset = input_device_reset;

    ret = fcap_input_register(channel0);
#ifndef SENSOR_MT9M111
    /* The MT9M112 is programmed once at load, whatever the registration
     * returned; the MT9M111 waits for the capture driver's first start. */
    input_device_init_ch0(0);
#endif
    if (ret < 0)
        goto free_desc;
    ret = input_proc_init(CHIP, PROC_DIR, proc_read_mode, proc_write_mode);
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
#ifdef SENSOR_MT9M111
MODULE_DESCRIPTION("Micron MT9M111");
#else
MODULE_DESCRIPTION("Micron MT9M112");
#endif
MODULE_VERSION("0.9.c");
MODULE_LICENSE("GPL");
