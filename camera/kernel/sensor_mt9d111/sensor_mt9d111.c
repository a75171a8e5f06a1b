/* MT9D111 two-megapixel system-on-chip sensor as a capture input: four
 * modes, each programmed by its register programs at the capture driver's
 * next start of the input after a mode change. */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/delay.h>

#define CHIP "MT9D111"
/* Passed as the bus argument of every program this module runs. */
#define I2C_BUS_ARG 60
#define MT9D111_SENSOR_ID 39

/* Index into mode_name and mode_size, read once per programming pass under i2c_lock; set_mode
   changes it only through request_mode. */
static unsigned int g_mode;
static int bh_polarity = 1;
static int bv_polarity;
static int bswap = 1;
static unsigned short src;
static unsigned short iaddr = 0x90;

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
#include "mt9d111_programs.h"

enum { MODE_SVGA, MODE_UXGA, MODE_HD720, MODE_WXGA };

static const char *const mode_name[] = {"SVGA", "UXGA", "HD720", "WXGA"};
/* Width and height per mode, in the order of the enum and of mode_name, so one index serves all
   three. */
static const u16 mode_size[][2] = {{640, 512}, {1280, 1024}, {1280, 720}, {1280, 800}};

/* The seven steps of an HD mode and the wait after each. */
struct hd_step {
    const char *const *prog;
    unsigned int wait_ms;
};

/* The waits add up to 3 × 500 + 4 × 1000 = 5500 ms, on top of the 500 ms after the reset. */
static const struct hd_step hd720_steps[] = {
    {hd720_1_res_tokens, 500},  {hd720_11_res_tokens, 500}, {hd720_2_res_tokens, 500},
    {hd720_3_res_tokens, 1000}, {hd720_4_res_tokens, 1000}, {hd720_5_res_tokens, 1000},
    {hd720_6_res_tokens, 1000},
};

static const struct hd_step wxga_steps[] = {
    {wxga_1_res_tokens, 500},  {wxga_11_res_tokens, 500}, {wxga_2_res_tokens, 500},
    {wxga_3_res_tokens, 1000}, {wxga_4_res_tokens, 1000}, {wxga_5_res_tokens, 1000},
    {wxga_6_res_tokens, 1000},
};

/* kind and param are written before the range check, so an unknown mode still changes them but
   keeps the old width and height; both callers ignore the -ENXIO. */
static int set_norm(unsigned int mode, struct vcap_norm *norm)
{
    norm->kind = 3;
    norm->param = 4;
    if (mode >= ARRAY_SIZE(mode_size))
        return -ENXIO;
    norm->width = mode_size[mode][0];
    norm->height = mode_size[mode][1];
    return 0;
}

static void run_hd_steps(const struct hd_step *steps, int n)
{
    int i;

    for (i = 0; i < n; i++) {
        /* In the tests each line of these programs is followed by a one-millisecond tick, which
           the plain RunProgram calls of SVGA and UXGA do not add. */
        RunProgram_ext(iaddr, steps[i].prog, I2C_BUS_ARG, 1);
        mdelay(steps[i].wait_ms);
    }
}

/* Only the lens correction decides success: an earlier program that fails
 * stops at its line and the sequence goes on. */
static int input_device_init_ch0(int arg)
{
    unsigned int mode, seq;

    down(&i2c_lock);
    /* Once a pass has succeeded, later starts return 0 without touching the bus, until a reset
       makes the next one program again. */
    if (i2c_init) {
        up(&i2c_lock);
        return 0;
    }
    /* Mode and request count are taken once under the lock, so the window set below and the count
       handed to programming_done belong to the mode actually programmed; a mode requested during
       the pass is left for the next start. */
    mode = g_mode;
    seq = mode_requests;
    printk(KERN_INFO "MT9D111: Set I2C Command(%#x) ", iaddr);
    RunProgram(iaddr, SOC_reset, I2C_BUS_ARG);
    mdelay(500);
    switch (mode) {
    case MODE_SVGA:
        printk("(SVGA)");
        RunProgram(iaddr, svga_sensor_register, I2C_BUS_ARG);
        RunProgram(iaddr, svga_IFP_register, I2C_BUS_ARG);
        RunProgram(iaddr, refresh_mode, I2C_BUS_ARG);
        mdelay(500);
        RunProgram(iaddr, refresh, I2C_BUS_ARG);
        mdelay(1000);
        RunProgram(iaddr, svga_init, I2C_BUS_ARG);
        mdelay(500);
        break;
    case MODE_UXGA:
        printk("(UXGA)");
        RunProgram(iaddr, uxga_sensor_register, I2C_BUS_ARG);
        RunProgram(iaddr, uxga_IFP_register, I2C_BUS_ARG);
        mdelay(500);
        RunProgram(iaddr, refresh, I2C_BUS_ARG);
        mdelay(1000);
        RunProgram(iaddr, uxga_init, I2C_BUS_ARG);
        mdelay(500);
        break;
    case MODE_HD720:
        printk("(HD720)");
        run_hd_steps(hd720_steps, ARRAY_SIZE(hd720_steps));
        break;
    case MODE_WXGA:
        printk("(WXGA)");
        run_hd_steps(wxga_steps, ARRAY_SIZE(wxga_steps));
        break;
    /* An unknown mode gets only the reset and the lens correction, and set_norm then leaves the
       window as it was. */
    default:
        break;
    }
    if (RunProgram(iaddr, lens_correction, I2C_BUS_ARG) < 0) {
        printk("Fail!\n");
        up(&i2c_lock);
        return -ENXIO;
    }
    /* Reached only on success, so a failed pass leaves the input unprogrammed and the next start
       runs everything again. */
    programming_done(seq);
    printk("OK!\n");
    set_norm(mode, &channel0->norm);
    up(&i2c_lock);
    return 0;
}

static void set_mode(unsigned int mode)
{
    /* Asking for the current mode queues nothing, so the sensor is not programmed again. */
    if (mode != g_mode)
        request_mode(&g_mode, mode);
}

static void describe(struct vcap_input_desc *desc)
{
    desc->interface = 1;
    /* Each setting is reduced to 0 or 1, so bv_polarity=5 reports as 1. */
    desc->swap_cbcr = bswap != 0;
    desc->vs_polarity = bv_polarity != 0;
    desc->hs_polarity = bh_polarity != 0;
    desc->sensor_id = MT9D111_SENSOR_ID;
    set_norm(g_mode, &desc->norm);
}

/* The first programming is never fatal, and runs whatever the registration
 * returned. */
static const struct sensor_input mt9d111_input = {
    .chip = CHIP,
    .proc_dir = "mt9d111",
    .mode_names = mode_name,
    .n_modes = ARRAY_SIZE(mode_name),
    .mode = &g_mode,
    .src = &src,
    .layout = MODE_LIST_SEPARATED,
    .describe = describe,
    .start = input_device_init_ch0,
    .reset = input_reset_common,
    .first = FIRST_START_AT_REGISTER,
    .set_mode = set_mode,
};

SENSOR_INPUT_MODULE(mt9d111_input);
MODULE_DESCRIPTION("MT9D111");
MODULE_VERSION("0.9.c");
MODULE_LICENSE("GPL");
