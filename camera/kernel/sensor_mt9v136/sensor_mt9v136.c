/* Micron MT9V136 VGA system-on-chip sensor with NTSC/PAL output as a
 * capture input. The part takes host commands through its command register
 * and must be idle before each write, so every program runs with the
 * doorbell runner. One capture mode; the standard, flicker frequency and
 * analog output are module parameters. */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/delay.h>
#include <asm/arch/platform.h>

/* I2C_BUS_ARG is passed as the third argument of every RunProgram_9v136 call. */
#define CHIP "MT9V136"
#define I2C_BUS_ARG 60
/* Written into the descriptor and printed by first_start. */
#define MT9V136_SENSOR_ID 34

static int bh_polarity = 1;
static int bv_polarity;
static int bswap = 1;
static unsigned short analog = 1;
static unsigned short ntsc_50MHz;
static unsigned short pal;
static unsigned short src;
/* iaddr is the device address given to every program run and printed in the start message. */
static unsigned short iaddr = 0x90;

module_param(bh_polarity, int, 0644);
MODULE_PARM_DESC(bh_polarity, "Polarity H");
module_param(bv_polarity, int, 0644);
MODULE_PARM_DESC(bv_polarity, "Polarity V");
module_param(bswap, int, 0644);
MODULE_PARM_DESC(bswap, "Swap Device Cb Cr");
module_param(analog, ushort, 0644);
MODULE_PARM_DESC(analog, "Analog output enable/disable");
module_param(ntsc_50MHz, ushort, 0644);
MODULE_PARM_DESC(ntsc_50MHz, "Set NTSC 50MHz mode");
module_param(pal, ushort, 0644);
MODULE_PARM_DESC(pal, "Set PAL mode");
module_param(src, ushort, 0644);
MODULE_PARM_DESC(src, "Capture source number");
module_param(iaddr, ushort, 0644);
MODULE_PARM_DESC(iaddr, "i2c address");

#include "sensor_input.h"
#include "mt9v136_programs.h"

/* The only mode is 0 and g_mode is not a module parameter, so it never changes. */
static unsigned int g_mode;
static const char *const mode_name[] = {"640x480"};

/* One step of the programming pass and the message of its failure. */
struct step {
    const char *const *prog;
    const char *fail;
};

/* Stringizes the program name: STEP(cmos_Tuning) fails with "cmos_Tuning Fail!\n". */
#define STEP(prog)                                                                                 \
    {                                                                                              \
        prog, #prog " Fail!\n"                                                                     \
    }

static const struct step ntsc_steps[] = {
    STEP(cmos_ntsc_640x480_dewarp1),
    STEP(cmos_Apply_Config),
};

/* A failure in the PAL window program is reported with the cmos_Set_PAL message.
   cmos_Enable_PAL_interlaced runs here and then again after a 3 us delay in input_device_init_ch0. */
static const struct step pal_steps[] = {
    STEP(cmos_Set_PAL),
    {cmos_pal_640x480_dewarp1, "cmos_Set_PAL Fail!\n"},
    STEP(cmos_Apply_Config),
    STEP(cmos_Enable_PAL_interlaced),
};

static const struct step tail_steps[] = {
    STEP(cmos_Sensor_Setup),
    STEP(cmos_Tuning),
    STEP(cmos_Load_Patch_0208),
    STEP(cmos_Apply_Patch_0208),
    STEP(cmos_Load_Patch_0508),
    STEP(cmos_Apply_Patch_0508),
    STEP(cmos_Load_Patch_0608),
    STEP(cmos_Apply_Patch_0608),
    {cmos_VGA_progressive_mode, "cmos_Enable_Analog_Output Fail!\n"},
    STEP(cmos_AE_turn_on),
};

static const struct step parallel_steps[] = {
    STEP(cmos_Disable_Diagnostics),
    STEP(cmos_Set_Parallel_Mode),
};

static const struct step flicker_60 = STEP(cmos_Set_Flicker_60Hz);
static const struct step flicker_50 = STEP(cmos_Set_Flicker_50Hz);
static const struct step pal_interlaced = STEP(cmos_Enable_PAL_interlaced);
static const struct step analog_on = STEP(cmos_Enable_Analog_Output);
static const struct step analog_off = STEP(cmos_Disable_Analog_Output);
static const struct step ntsc_interlaced = STEP(cmos_Enable_NTSC_interlaced);

/* Runs the programs in order and stops at the first negative result, printing that step's message
   and returning -ENXIO; later steps are not written. With n == 0 it returns 0. */
static int run_steps(const struct step *steps, int n)
{
    int i;

    for (i = 0; i < n; i++) {
        if (RunProgram_9v136(iaddr, steps[i].prog, I2C_BUS_ARG) < 0) {
            printk("%s", steps[i].fail);
            return -ENXIO;
        }
    }
    return 0;
}

/* arg is unused. The whole pass runs under i2c_lock, so concurrent starts cannot interleave
   writes. A pass that is already done returns 0 without touching the bus. */
static int input_device_init_ch0(int arg)
{
    unsigned int seq;
    int ret;

    down(&i2c_lock);
    if (i2c_init) {
        up(&i2c_lock);
        return 0;
    }
    /* mode_requests is read before any write, so programming_done receives the count as it stood
       when this pass began. */
    seq = mode_requests;
    /* There is no newline here: either "OK!\n" or the failing step's message ends the line. */
    printk(KERN_INFO "MT9V136: Set I2C Command(%#x) ", iaddr);
    ret = run_steps(parallel_steps, ARRAY_SIZE(parallel_steps));
    /* Every failure jumps past programming_done, so the next start runs the whole pass again, as
       the failure test shows. */
    if (ret)
        goto out;
    /* The flicker program runs only for NTSC; PAL has none. */
    if (!pal) {
        ret = run_steps(ntsc_steps, ARRAY_SIZE(ntsc_steps));
        if (!ret)
            ret = run_steps(ntsc_50MHz ? &flicker_50 : &flicker_60, 1);
    } else {
        ret = run_steps(pal_steps, ARRAY_SIZE(pal_steps));
        if (!ret) {
            udelay(3);
            ret = run_steps(&pal_interlaced, 1);
        }
    }
    if (ret)
        goto out;
    ret = run_steps(tail_steps, ARRAY_SIZE(tail_steps));
    if (ret)
        goto out;
    /* Analog output comes after the tail, and for NTSC the interlaced command is the last write of
       the pass. */
    ret = run_steps(analog ? &analog_on : &analog_off, 1);
    if (ret)
        goto out;
    if (!pal) {
        ret = run_steps(&ntsc_interlaced, 1);
        if (ret)
            goto out;
    }
    programming_done(seq);
    printk("OK!\n");
out:
    up(&i2c_lock);
    return ret;
}

static void describe(struct vcap_input_desc *desc)
{
    ft_get_version();
    desc->interface = 1;
    desc->swap_cbcr = bswap != 0;
    desc->vs_polarity = bv_polarity != 0;
    desc->hs_polarity = bh_polarity != 0;
    desc->word12 = 1;
    desc->norm.kind = 2;
    desc->norm.param = 1;
    desc->norm.width = 640;
    desc->norm.height = 480;
    desc->sensor_id = MT9V136_SENSOR_ID;
}

static void first_start(void)
{
    /* The result is ignored, so a failed first pass never fails the load. */
    input_device_init_ch0(0);
    printk("mt9v136 channel id = %d\n", channel0->sensor_id);
}

/* Programmed before registration; the load does not depend on it. The one
 * mode is always current: a written number changes nothing. */
static const struct sensor_input mt9v136_input = {
    .chip = CHIP,
    .proc_dir = "9v136",
    .mode_names = mode_name,
    .n_modes = ARRAY_SIZE(mode_name),
    .mode = &g_mode,
    .src = &src,
    .layout = MODE_LIST_TERMINATED,
    .describe = describe,
    .start = input_device_init_ch0,
    .reset = input_reset_common,
    .first = FIRST_START_BEFORE_REGISTER,
    .first_start = first_start,
    .load_error = "mt9v136 register error \n",
};

/* Registers mt9v136_input with the module through the sensor_input helper. */
SENSOR_INPUT_MODULE(mt9v136_input);
MODULE_DESCRIPTION("Micron MT9V136");
MODULE_VERSION("0.9.c");
MODULE_LICENSE("GPL");
