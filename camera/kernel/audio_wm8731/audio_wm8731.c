/* Wolfson WM8731 stereo codec behind the chip's FTSSP010 audio port. The
 * port driver owns the I2S port and the ALSA card; this module gives it the
 * codec: callbacks and a clock table, the set-up at load (microphone with
 * boost, 8 kHz, I2S, codec as slave), the rate switch when a stream is
 * prepared at another rate, and the command file
 * /proc/asound/card0/wm8731/imode. Every codec register is write-only, so
 * the module keeps a shadow of each register it changes. */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/err.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/i2c.h>
#include <linux/fs.h>
#include <asm/semaphore.h>
#include <asm/arch/dorv_i2c.h>
#include <asm/arch/ftssp010.h>
#include <sound/driver.h>
#include <sound/core.h>
#include <sound/info.h>
#include <sound/pcm.h>

/* i2c_write shifts this right one place, because the i2c_msg address takes the 7-bit form. */
#define WM8731WA 0x36 /* 8-bit write address (7-bit 0x1B) */
/* Passed unchanged to DORV_i2c_xfer on every control word. */
#define I2C_BUS_ARG 60
/* REG_WORD(15, 0). wm8731Reset sends it only after restoring the shadows. */
#define WM8731_RESET_WORD 0x1E00
/* Size of the stack buffer that the imode writer reads its first line into, terminator included. */
#define IMODE_LINE_MAX 64
#define IMODE_BUFFER 1024

/* Register words: register number in bits 9-15, value in bits 0-8. */
#define REG_WORD(reg, value) (((reg) << 9) | (value))

/* Analog audio path bits. */
#define AP_MIC_BOOST 0x01
#define AP_MIC_MUTE 0x02
#define AP_INPUT_MIC 0x04
#define AP_BYPASS 0x08
#define AP_DAC_SELECT 0x10
#define AP_SIDE_TONE 0x20
/* Digital audio path bits. */
#define DP_DEEMPHASIS 0x06
#define DP_DAC_MUTE 0x08
/* Interface format bits the set-up replaces: format, word length, master. */
#define IF_FORMAT_BITS 0x4F
/* Sampling control. */
#define SC_RATE_BITS 0x3C
#define SC_CLKDIV2 0x40
/* Line-in and headphone registers. */
#define LINE_MUTE 0x80
#define BOTH_CHANNELS 0x100
#define LINE_LEVEL_MASK 0x1F
#define HP_LEVEL_MASK 0x7F

/* Values of wm8731_mode, which reading the imode file prints. */
enum wm8731_input { WM8731_MIC = 0, WM8731_LINE = 1 };

/* The imode commands. */
enum {
    CMD_SELECT_MIC = 0,
    CMD_SELECT_LINE = 1,
    CMD_BOOST_ON = 2,
    CMD_BOOST_OFF = 3,
    CMD_MIC_MUTE = 4,
    CMD_MIC_UNMUTE = 5,
    CMD_LINE_MUTE = 6,
    CMD_LINE_UNMUTE = 7,
    CMD_BYPASS_ON = 8,
    CMD_BYPASS_OFF = 9,
    /* cmd - 1000, from 1 to 1000, becomes the line-in level after clamp_volume. */
    CMD_INPUT_GAIN = 1000, /* 1001 to 2000 */
    CMD_OUTPUT_GAIN = 2000 /* above */
};

/* The shadows and wm8731_mode are changed only under codec_lock: the imode
 * writer and the port driver's prepare callback run concurrently. */
static DECLARE_MUTEX(codec_lock);

#define SHADOW_INIT                                                                                \
    {                                                                                              \
        0x0097, 0x0297, 0x0479, 0x0679, 0x080A, 0x0A08, 0x0C9F, 0x0E0A, 0x1000, 0x1200             \
    }
/* Each entry carries its register number in bits 9-15, so 0x0297 is register 1. The order follows
   shadows so wm8731Reset can copy index by index. */
static const u16 shadow_reset[] = SHADOW_INIT;
/* Each shadow is a whole control word with its register number, so i2c_write sends it unchanged.
   They start at the reset values. */
static u16 regMWLeftLineIn = 0x0097;
static u16 regMWRightLineIn = 0x0297;
static u16 regMWLeftHeadphoneOut = 0x0479;
static u16 regMWRightHeadphoneOut = 0x0679;
static u16 regMWAnalogAudioPathControl = 0x080A;
static u16 regMWDigitalAudioPathControl = 0x0A08;
static u16 regMWPowerDownControl = 0x0C9F;
static u16 regMWDigitalAudioInterfaceFormat = 0x0E0A;
static u16 regMWSamplingControl = 0x1000;
static u16 regMWActiveControl = 0x1200;

/* Must keep the order and length of shadow_reset, since wm8731Reset pairs the two arrays by index. */
static u16 *const shadows[] = {
    &regMWLeftLineIn,
    &regMWRightLineIn,
    &regMWLeftHeadphoneOut,
    &regMWRightHeadphoneOut,
    &regMWAnalogAudioPathControl,
    &regMWDigitalAudioPathControl,
    &regMWPowerDownControl,
    &regMWDigitalAudioInterfaceFormat,
    &regMWSamplingControl,
    &regMWActiveControl,
};

static int wm8731_mode = WM8731_MIC;

/* ops must stay the first member: port->codec points at the chip, and that same pointer is read as
   the codec ops. */
struct wm8731_chip {
    struct ftssp010_codec_ops ops;
    struct ftssp010_port *port;
    struct snd_info_entry *root;
    struct snd_info_entry *imode;
    /* Kept at 0 after a failed or refused switch, so the next prepare writes again. */
    unsigned int rate; /* last set by prepare; 0 before the first */
};

static struct wm8731_chip *my_chip;

/* Handed to the port driver together with g_mclk. count is taken from this array, so g_mclk needs
   at least as many entries. */
static const unsigned int g_fstable[] = {48000, 32000, 16000, 8000};
static const unsigned int g_mclk[] = {8, 8, 8, 8};
static const struct ftssp010_clock_table g_clock_table = {
    .rates = g_fstable,
    .mclk = g_mclk,
    .rsvd = 0,
    .count = ARRAY_SIZE(g_fstable),
};

/* ---- control words ---- */

static int i2c_write(u16 word)
{
    /* High byte first: the register number and value bit 8 go in the first byte, and value bits
       0-7 in the second. */
    u8 bytes[2] = {word >> 8, word & 0xff};
    struct i2c_msg msg;

    msg.addr = WM8731WA >> 1;
    msg.flags = 0;
    msg.len = sizeof(bytes);
    msg.buf = bytes;
    /* The transfer returns the number of messages done. Anything but one becomes -1, so every
       setter reports only 0 or -1. */
    return DORV_i2c_xfer(&msg, 1, I2C_BUS_ARG) == 1 ? 0 : -1;
}

/* Read-modify-write of one shadow: clear, then set, then send. Call with
 * codec_lock held. */
static int shadow_update(u16 *shadow, u16 clear, u16 set)
{
    *shadow = (*shadow & ~clear) | set;
    /* The shadow is changed before the send and is not rolled back. After a failed write it holds
       the new value, and later updates build on it. */
    return i2c_write(*shadow);
}

static unsigned int clamp_volume(int v)
{
    /* Only the low byte counts before the clamp. For example, 300 gives 44, 256 gives 0, and -1
       gives 255 and then 100. */
    unsigned int level = v & 0xff;

    return level > 100 ? 100 : level;
}

/* 0 the left register, 1 the right one, anything else the left with
 * both-channels set. */
static u16 *channel_reg(int channel, u16 *left, u16 *right, u16 *both)
{
    *both = channel == 0 || channel == 1 ? 0 : BOTH_CHANNELS;
    return channel == 1 ? right : left;
}

static int wm8731SetLineInVolume(int channel, int v)
{
    unsigned int volume = clamp_volume(v);
    u16 both, *reg = channel_reg(channel, &regMWLeftLineIn, &regMWRightLineIn, &both);

    printk("Set volume %d\n", volume);
    /* Scales 0-100 onto the 5-bit level: 100 gives 31 (0x1F), 50 gives 15 and 1 gives 0.
       BOTH_CHANNELS is cleared first, so a one-channel call drops it. */
    return shadow_update(reg, LINE_LEVEL_MASK | BOTH_CHANNELS, volume * 31 / 100 | both);
}

static int line_in_mute(int channel, int mute)
{
    u16 both, *reg = channel_reg(channel, &regMWLeftLineIn, &regMWRightLineIn, &both);

    return shadow_update(reg, LINE_MUTE | BOTH_CHANNELS, (mute ? LINE_MUTE : 0) | both);
}

static int wm8731MuteLineIn(int channel)
{
    return line_in_mute(channel, 1);
}

static int wm8731UnmuteLineIn(int channel)
{
    return line_in_mute(channel, 0);
}

static int wm8731SetHeadPhoneVolume(int channel, int v)
{
    u16 both, *reg = channel_reg(channel, &regMWLeftHeadphoneOut, &regMWRightHeadphoneOut, &both);

    /* 100 gives 79 + 48 = 127 (0x7F), 60 gives 47 + 48 = 95 (0x5F), and 1 or 0 give 48 (0x30). The
       written level never falls below 48. */
    return shadow_update(reg, HP_LEVEL_MASK | BOTH_CHANNELS,
                         (clamp_volume(v) * 79 / 100 + 48) | both);
}

static int analog_path(u16 bit, int on)
{
    /* Turns one analog path bit on or off and leaves the others as the shadow holds them. */
    return shadow_update(&regMWAnalogAudioPathControl, bit, on ? bit : 0);
}

static int wm8731MuteMicIn(void)
{
    return analog_path(AP_MIC_MUTE, 1);
}

static int wm8731UnmuteMicIn(void)
{
    return analog_path(AP_MIC_MUTE, 0);
}

static int wm8731SelectMicIn(void)
{
    return analog_path(AP_INPUT_MIC, 1);
}

static int wm8731SelectLineIn(void)
{
    return analog_path(AP_INPUT_MIC, 0);
}

static int wm8731EnableBypass(void)
{
    return analog_path(AP_BYPASS, 1);
}

static int wm8731DisableBypass(void)
{
    return analog_path(AP_BYPASS, 0);
}

static int wm8731EnableMicBoost(void)
{
    return analog_path(AP_MIC_BOOST, 1);
}

static int wm8731DisableMicBoost(void)
{
    return analog_path(AP_MIC_BOOST, 0);
}

static int wm8731DisableSideTone(void)
{
    return analog_path(AP_SIDE_TONE, 0);
}

static int wm8731SelectDAC(void)
{
    return analog_path(AP_DAC_SELECT, 1);
}

static int wm8731UnmuteDAC(void)
{
    return shadow_update(&regMWDigitalAudioPathControl, DP_DAC_MUTE, 0);
}

static int wm8731DisableDeemphasis(void)
{
    return shadow_update(&regMWDigitalAudioPathControl, DP_DEEMPHASIS, 0);
}

static int wm8731SetPowerUp(void)
{
    /* Clears bits 0-7, so every block is powered. */
    return shadow_update(&regMWPowerDownControl, 0xFF, 0);
}

static int wm8731SetActive(void)
{
    return shadow_update(&regMWActiveControl, 1, 1);
}

static int wm8731SetInactive(void)
{
    return shadow_update(&regMWActiveControl, 1, 0);
}

/* 1 when the rate is supported (and written), 0 when not (nothing written). */
static int wm8731SetSamplingCtrl(unsigned int rate)
{
    u16 bits;

    switch (rate) {
    case 8000:
    case 16000:
        bits = 0x0C;
        break;
    case 32000:
        bits = 0x18;
        break;
    case 22050:
    case 44100:
        bits = 0x20;
        break;
    case 48000:
        bits = 0;
        break;
    /* Any other rate, 11025 included, returns before the shadow is touched. */
    default:
        printk("Not Support %d sample rate codec\n", rate);
        return 0;
    }
    /* Only bits 2-5 are replaced, and CLKDIV2 stays as set: at load, 0x40 | 0x0C gives 0x4C. A
       failed send still returns 1. */
    shadow_update(&regMWSamplingControl, SC_RATE_BITS, bits);
    return 1;
}

static int wm8731Reset(void)
{
    unsigned int i;

    /* The codec is back at these values after the reset word, so every later read-modify-write
       must start from them. */
    for (i = 0; i < ARRAY_SIZE(shadows); i++)
        *shadows[i] = shadow_reset[i];
    return i2c_write(WM8731_RESET_WORD);
}

/* ---- the rest of the codec's interface ----
 * Settings the module's own set-up and commands never make, for the audio
 * port's driver and other kernel code. Their callers cannot hold codec_lock,
 * so each takes it around its update of one shadow. Each returns the
 * writer's result, 0 or -1. */

static int locked_update(u16 *shadow, u16 clear, u16 set)
{
    int ret;

    down(&codec_lock);
    ret = shadow_update(shadow, clear, set);
    up(&codec_lock);
    return ret;
}

/* Microphone side tone into the output on. */
int wm8731EnableSideTone(void)
{
    return locked_update(&regMWAnalogAudioPathControl, AP_SIDE_TONE, AP_SIDE_TONE);
}
EXPORT_SYMBOL(wm8731EnableSideTone);

/* DAC out of the output mix. */
int wm8731DeselectDAC(void)
{
    return locked_update(&regMWAnalogAudioPathControl, AP_DAC_SELECT, 0);
}
EXPORT_SYMBOL(wm8731DeselectDAC);

/* The whole analog path, bits 0-7. */
int wm8731SetAnalogPathCtrl(int x)
{
    return locked_update(&regMWAnalogAudioPathControl, 0xFF, x & 0xFF);
}
EXPORT_SYMBOL(wm8731SetAnalogPathCtrl);

/* The whole digital path, bits 0-4. */
int wm8731SetDigitalPathCtrl(int x)
{
    return locked_update(&regMWDigitalAudioPathControl, 0x1F, x & 0x1F);
}
EXPORT_SYMBOL(wm8731SetDigitalPathCtrl);

/* DAC soft mute on. */
int wm8731MuteDAC(void)
{
    return locked_update(&regMWDigitalAudioPathControl, DP_DAC_MUTE, DP_DAC_MUTE);
}
EXPORT_SYMBOL(wm8731MuteDAC);

/* Every block powered down (bits 0-7 set). */
int wm8731SetPowerDown(void)
{
    return locked_update(&regMWPowerDownControl, 0xFF, 0xFF);
}
EXPORT_SYMBOL(wm8731SetPowerDown);

/* The whole interface format, bits 0-7. */
int wm8731SetDigitalIFFormat(int x)
{
    return locked_update(&regMWDigitalAudioInterfaceFormat, 0xFF, x & 0xFF);
}
EXPORT_SYMBOL(wm8731SetDigitalIFFormat);

/* ---- imode commands; call with codec_lock held ---- */

static void wm8731_select(int cmd)
{
    switch (cmd) {
    case CMD_SELECT_MIC:
        printk("WM8731 select MIC IN\n");
        /* Channel 2 updates both channels through the left register. */
        wm8731MuteLineIn(2);
        wm8731UnmuteMicIn();
        wm8731SelectMicIn();
        /* Only these two commands change wm8731_mode. */
        wm8731_mode = WM8731_MIC;
        break;
    case CMD_SELECT_LINE:
        printk("WM8731 select LINE IN\n");
        wm8731UnmuteLineIn(2);
        wm8731MuteMicIn();
        wm8731SelectLineIn();
        wm8731_mode = WM8731_LINE;
        break;
    case CMD_BOOST_ON:
        printk("Set MIC boost mode\n");
        wm8731EnableMicBoost();
        break;
    case CMD_BOOST_OFF:
        printk("Disable MIC boost mode\n");
        wm8731DisableMicBoost();
        break;
    case CMD_MIC_MUTE:
        printk("Mic in mute\n");
        wm8731MuteMicIn();
        break;
    case CMD_MIC_UNMUTE:
        printk("Mic in unmute\n");
        wm8731UnmuteMicIn();
        break;
    case CMD_LINE_MUTE:
        printk("Line-in mute\n");
        wm8731MuteLineIn(2);
        break;
    case CMD_LINE_UNMUTE:
        printk("Line-in unmute\n");
        wm8731UnmuteLineIn(2);
        break;
    case CMD_BYPASS_ON:
        printk("Set ENABLE_BYPASS\n");
        wm8731EnableBypass();
        break;
    case CMD_BYPASS_OFF:
        printk("Set DISABLE_BYPASS\n");
        wm8731DisableBypass();
        break;
    default:
        /* Commands 10 to 1000 and negatives match no branch and are ignored without a log line.
           For example, 1300 asks for 300, which clamp_volume turns into 44. */
        if (cmd > CMD_INPUT_GAIN && cmd <= CMD_OUTPUT_GAIN) {
            printk("Set input gain %d\n", cmd - CMD_INPUT_GAIN);
            wm8731SetLineInVolume(2, cmd - CMD_INPUT_GAIN);
        } else if (cmd > CMD_OUTPUT_GAIN) {
            printk("Set output gain %d\n", cmd - CMD_OUTPUT_GAIN);
            wm8731SetHeadPhoneVolume(2, cmd - CMD_OUTPUT_GAIN);
        }
        break;
    }
}

static void wm8731_init(struct wm8731_chip *chip, u16 format, int clkdiv2)
{
    printk("wm8731_int(%#x): start\n", WM8731WA);
    /* Held across the whole set-up, so no imode write or prepare lands in the middle of it. */
    down(&codec_lock);
    wm8731Reset();
    /* Set in the shadow only. It reaches the codec with the rate word written below. */
    if (clkdiv2)
        regMWSamplingControl |= SC_CLKDIV2;
    wm8731SetPowerUp();
    /* Format and rate are written while the codec is inactive, and it is activated again
       afterwards. */
    wm8731SetInactive();
    /* The reset format 0x0A with 0x4F cleared is 0, so format 2 leaves 0x02. */
    shadow_update(&regMWDigitalAudioInterfaceFormat, IF_FORMAT_BITS, format);
    wm8731SetSamplingCtrl(8000);
    wm8731SetActive();
    wm8731DisableBypass();
    wm8731DisableSideTone();
    /* Mutes line in, unmutes and selects the microphone, and records WM8731_MIC. With boost and
       the DAC added, the analog path ends at 0x15 (starting from 0x0A, with bypass cleared). */
    wm8731_select(CMD_SELECT_MIC);
    wm8731EnableMicBoost();
    wm8731SelectDAC();
    wm8731DisableDeemphasis();
    wm8731UnmuteDAC();
    wm8731SetHeadPhoneVolume(2, 60);
    wm8731SetLineInVolume(2, 100);
    up(&codec_lock);
    printk("wm8731_int: exit\n");
}

/* ---- callbacks for the port driver ---- */

static int ftssp010_wm8731_startup(void *chip)
{
    return 0;
}

static int ftssp010_wm8731_close(void *chip)
{
    return 0;
}

/* Limits each stream to 16-bit samples and three rates. 16000 is in g_fstable but is not offered
   here. */
static int ftssp010_wm8731_open(void *unused, struct snd_pcm_substream *substream)
{
    struct snd_pcm_runtime *runtime = substream->runtime;

    runtime->hw.formats = SNDRV_PCM_FMTBIT_S16_LE | SNDRV_PCM_FMTBIT_U16_LE;
    runtime->hw.rates = SNDRV_PCM_RATE_8000 | SNDRV_PCM_RATE_32000 | SNDRV_PCM_RATE_48000;
    runtime->hw.rate_min = 8000;
    runtime->hw.rate_max = 48000;
    return 0;
}

static int ftssp010_wm8731_prepare(void *data, void *unused, struct snd_pcm_runtime *runtime)
{
    /* data is port->codec, which is the chip itself. */
    struct wm8731_chip *chip = data;
    int ret = 0;

    down(&codec_lock);
    /* A repeated rate returns 0 without writing anything. */
    if (runtime->rate == chip->rate)
        goto out;
    /* Cleared before the first write, so any failure below makes the next prepare switch again,
       even to the old rate. */
    chip->rate = 0;
    ret = wm8731SetInactive();
    if (ret)
        goto out;
    if (!wm8731SetSamplingCtrl(runtime->rate)) {
        /* Returned for a rate that wm8731SetSamplingCtrl refuses, after the inactive word has
           already gone out. */
        ret = -EFAULT;
        goto out;
    }
    ret = wm8731SetActive();
    if (ret)
        goto out;
    chip->rate = runtime->rate;
out:
    up(&codec_lock);
    return ret;
}

static const struct ftssp010_codec_ops ftssp010_wm8731_ops = {
    .owner = THIS_MODULE,
    .startup = ftssp010_wm8731_startup,
    .open = ftssp010_wm8731_open,
    .prepare = ftssp010_wm8731_prepare,
    .close = ftssp010_wm8731_close,
    .rsvd = NULL,
};

/* ---- /proc/asound/card0/wm8731/imode ---- */

static void wm8731_imode_read(struct snd_info_entry *entry, struct snd_info_buffer *buffer)
{
    snd_iprintf(buffer, "%d\n", wm8731_mode);
}

/* The number the line begins with, read only when it fits an int: a wider
 * one would wrap into another command. 0 with *cmd set, or negative. */
static int imode_number(char *line, int *cmd)
{
    char *p = line, *end;

    /* Skips blanks and tabs and allows one sign. The string is then cut after the digits, dropping
       the newline and anything that follows. */
    while (*p == ' ' || *p == '\t')
        p++;
    end = p + (*p == '-' || *p == '+');
    while (*end >= '0' && *end <= '9')
        end++;
    *end = '\0';
    /* kstrtoint fails on overflow or on an empty string instead of wrapping. So 4294967297 is
       refused rather than read as 1, and "x" fails too. */
    return kstrtoint(p, 10, cmd);
}

static void wm8731_imode_write(struct snd_info_entry *entry, struct snd_info_buffer *buffer)
{
    char line[IMODE_LINE_MAX];
    int cmd;

    /* Nonzero means no line was left. Only the first line of each write is parsed. */
    if (snd_info_get_line(buffer, line, sizeof(line)))
        return;
    if (imode_number(line, &cmd) < 0)
        return;
    down(&codec_lock);
    wm8731_select(cmd);
    up(&codec_lock);
}

static void wm8731_proc_init(struct wm8731_chip *chip)
{
    struct snd_card *card = chip->port->card;
    struct snd_info_entry *entry;

    /* Failures here are logged and leave root or imode NULL. Loading still succeeds, and the codec
       works without the file. */
    entry = snd_info_create_card_entry(card, "wm8731", NULL);
    if (!entry) {
        printk("Fail to create proc root entry:wm8731!\n");
        return;
    }
    entry->mode = S_IFDIR | S_IRUGO | S_IXUGO;
    if (snd_info_register(entry) < 0) {
        printk("Fail to register proc root entry\n");
        snd_info_free_entry(entry);
        return;
    }
    chip->root = entry;

    /* Created as a child of root. */
    entry = snd_info_create_card_entry(card, "imode", chip->root);
    if (!entry) {
        printk("Fail to create proc entry: imode_entry!\n");
        return;
    }
    entry->mode = S_IFREG | 0644;
    entry->c.text.read_size = IMODE_BUFFER;
    entry->c.text.write_size = IMODE_BUFFER;
    entry->c.text.read = wm8731_imode_read;
    entry->c.text.write = wm8731_imode_write;
    entry->private_data = chip;
    if (snd_info_register(entry) < 0) {
        snd_info_free_entry(entry);
        return;
    }
    chip->imode = entry;
}

/* imode, the child, goes before its directory. The pointers are cleared so a second call does
   nothing. */
static void wm8731_proc_cleanup(struct wm8731_chip *chip)
{
    if (chip->imode)
        snd_info_unregister(chip->imode);
    if (chip->root)
        snd_info_unregister(chip->root);
    chip->imode = NULL;
    chip->root = NULL;
}

static void wm8731_free(struct wm8731_chip *chip)
{
    wm8731_proc_cleanup(chip);
}

static const char *port_mode(struct ftssp010_port *port)
{
    return port->mode & FTSSP010_MODE_MASTER ? "Master" : "Slave";
}

static int __init audio_wm8731_init(void)
{
    struct ftssp010_port *port;
    int ret;

    /* Zeroed so rate starts at 0 and the proc pointers at NULL, which prepare and the cleanup rely
       on. */
    my_chip = kmalloc(sizeof(*my_chip), GFP_KERNEL);
    if (!my_chip)
        return -ENOMEM;
    memset(my_chip, 0, sizeof(*my_chip));
    port = ftssp010_ssp_probe(1, THIS_MODULE);
    if (IS_ERR(port)) {
        ret = PTR_ERR(port);
        goto free_chip;
    }
    /* The port record is filled in before the hardware init and the codec set-up. mode has
       FTSSP010_MODE_MASTER set, which port_mode reports. */
    port->flag273 = 0x10;
    port->clock_table = &g_clock_table;
    /* codec and private_data both hold the chip, whose first member is the ops copy. */
    port->codec = my_chip;
    port->mode = 0x312C;
    port->private_data = my_chip;
    my_chip->ops = ftssp010_wm8731_ops;
    my_chip->port = port;
    ftssp010_ssp_hw_init(port->hw);
    /* Interface format word 2 and the divided core clock. */
    wm8731_init(my_chip, 2, 1);

    /* The card is registered only after the codec is set up. On failure, the port is removed and
       the chip is freed. */
    ret = snd_card_register(port->card);
    if (ret < 0)
        goto remove_port;
    /* The /proc entries hang off the registered card. */
    wm8731_proc_init(my_chip);
    printk(KERN_INFO "WM8731(C1): Probe ok in %s mode.\n", port_mode(port));
    return 0;

remove_port:
    printk(KERN_INFO "WM8731(C1): Probe fail in %s mode.\n", port_mode(port));
    ftssp010_ssp_remove(port);
free_chip:
    kfree(my_chip);
    my_chip = NULL;
    return ret;
}

static void __exit audio_wm8731_exit(void)
{
    /* Reverse of load: the proc entries first, then the port, then the chip. */
    wm8731_free(my_chip);
    ftssp010_ssp_remove(my_chip->port);
    kfree(my_chip);
    my_chip = NULL;
}

module_init(audio_wm8731_init);
module_exit(audio_wm8731_exit);
MODULE_DESCRIPTION("WM8731 audio codec");
MODULE_LICENSE("GPL");
