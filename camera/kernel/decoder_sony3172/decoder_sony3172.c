/* SONY 3172 NTSC/PAL decoder as a capture input. The source needs no
 * programming: the module describes it to the capture driver and sizes the
 * window from the video standard and the capture mode. */
#include <linux/module.h>
#include <linux/init.h>

#define CHIP "SONY3172"
#define SONY3172_SENSOR_ID 37

static char *mode = "ntsc";
static unsigned short src;

module_param(mode, charp, 0644);
MODULE_PARM_DESC(mode, "Switch NTSC or PAL");
module_param(src, ushort, 0644);
MODULE_PARM_DESC(src, "Capture source number");

#include "sensor_input.h"

enum { MODE_STD, MODE_SMALL };

static unsigned int g_mode;
static const char *const mode_name[] = {"STD", "SMALL"};

/* ntsc: 0 for PAL (576 lines), else NTSC (480 lines). */
static int input_device_init_ch0(int ntsc)
{
    channel0->norm.width = g_mode == MODE_SMALL ? 480 : 720;
    channel0->norm.height = ntsc ? 480 : 576;
    return 0;
}

static int proc_read_mode(char *page, char **start, off_t off, int count, int *eof, void *data)
{
    return mode_read_a(page, start, off, count, eof, mode_name, ARRAY_SIZE(mode_name), g_mode);
}

static int proc_write_mode(struct file *file, const char __user *buffer, unsigned long count,
                           void *data)
{
    unsigned int m;
    int ret = proc_write_number(buffer, count, "%u\n", &m);

    if (ret < 0)
        return 0;
    if (ret && m < ARRAY_SIZE(mode_name))
        g_mode = m;
    return count;
}

static int __init input_init(void)
{
    int ret;

    ret = input_api_check(CHIP);
    if (ret)
        return ret;
    channel0 = input_desc_alloc();
    if (!channel0)
        return -ENOMEM;
    input_desc_common(channel0, src);
    channel0->analog = 1;
    channel0->field_flag = 1;
    channel0->sensor_id = SONY3172_SENSOR_ID;
    channel0->word12 = 1;
    channel0->word28 = 400;
    channel0->init = input_device_init_ch0;

    ret = fcap_input_register(channel0);
    if (ret < 0)
        goto free_desc;
    input_device_init_ch0(strcmp(mode, "pal") != 0);
    ret = input_proc_init(CHIP, "sony3172", proc_read_mode, proc_write_mode);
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
MODULE_DESCRIPTION("SONY 3172");
MODULE_VERSION("0.9.c");
MODULE_LICENSE("GPL");
