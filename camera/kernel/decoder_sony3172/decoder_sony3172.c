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

static void set_mode(unsigned int m)
{
    g_mode = m;
}

static void describe(struct vcap_input_desc *desc)
{
    desc->analog = 1;
    desc->field_flag = 1;
    desc->sensor_id = SONY3172_SENSOR_ID;
    desc->word12 = 1;
    desc->word28 = 400;
}

/* Sizes the window for the standard the mode parameter names. */
static void first_start(void)
{
    input_device_init_ch0(strcmp(mode, "pal") != 0);
}

static const struct sensor_input sony3172_input = {
    .chip = CHIP,
    .proc_dir = "sony3172",
    .mode_names = mode_name,
    .n_modes = ARRAY_SIZE(mode_name),
    .mode = &g_mode,
    .src = &src,
    .layout = MODE_LIST_SEPARATED,
    .describe = describe,
    .start = input_device_init_ch0,
    .first = FIRST_START_REGISTERED,
    .first_start = first_start,
    .set_mode = set_mode,
};

SENSOR_INPUT_MODULE(sony3172_input);
MODULE_DESCRIPTION("SONY 3172");
MODULE_VERSION("0.9.c");
MODULE_LICENSE("GPL");
