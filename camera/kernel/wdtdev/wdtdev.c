/* The chip's FTWDT101 hardware watchdog as the Linux watchdog misc device.
 * Opening arms it with the default margin, each write restarts the count,
 * the keep-alive request loads a new count in seconds; nothing disarms it
 * again, so once opened the system resets unless user space keeps it fed. */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/watchdog.h>
#include <linux/time.h>
#include <asm/io.h>
#include <asm/uaccess.h>
#include <asm/arch/platform.h>

#define FTWDT101_BASE 0xF9850000
#define FTWDT101_LOAD IO_ADDRESS(FTWDT101_BASE + 0x04)
#define FTWDT101_RESTART IO_ADDRESS(FTWDT101_BASE + 0x08)
#define FTWDT101_CONTROL IO_ADDRESS(FTWDT101_BASE + 0x0C)
#define FTWDT101_RESTART_MAGIC 0x5AB9
#define FTWDT101_STOP 0
#define FTWDT101_ENABLE 2
#define FTWDT101_ENABLE_RESET 3
/* A keep-alive logs the clock when the time of day hits a multiple of this. */
#define FTWDT101_LOG_PERIOD 300

static int ftwdt101_margin = 2000000;
static u32 pre_margin;

static const struct watchdog_info ftwdt101_ident = {
    .options = 0,
    .firmware_version = 0,
    .identity = "FTWDT101 Watchdog",
};

/* Peripheral clock in Hz: half the AHB clock. */
static unsigned int pmu_read_pclk(void)
{
    return ft_get_ahb_clk() / 2;
}

static void ftwdt101_restart(void)
{
    writel(FTWDT101_RESTART_MAGIC, FTWDT101_RESTART);
}

/* The count for seconds at the peripheral clock, in 64 bits and held to
 * the 32-bit load register: a longer margin waits as long as the register
 * allows instead of wrapping to a short one. */
static u32 ftwdt101_count(unsigned int pclk, int seconds)
{
    u64 count;

    if (seconds == 0)
        return 0;
    count = (u64)(pclk >> 20) * 1000000 * (u64)seconds;
    return count > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)count;
}

static int ftwdt101dog_open(struct inode *inode, struct file *file)
{
    pre_margin = (u32)ftwdt101_margin << 15;
    writeb(FTWDT101_STOP, FTWDT101_CONTROL);
    writel(pre_margin, FTWDT101_LOAD);
    ftwdt101_restart();
    writeb(FTWDT101_ENABLE, FTWDT101_CONTROL);
    writeb(FTWDT101_ENABLE_RESET, FTWDT101_CONTROL);
    printk("ftwdt101dog_open\n");
    return 0;
}

static int ftwdt101dog_release(struct inode *inode, struct file *file)
{
    printk("ftwdt101dog_release\n");
    return 0;
}

static ssize_t ftwdt101dog_write(struct file *file, const char __user *data, size_t len,
                                 loff_t *ppos)
{
    if (ppos != &file->f_pos)
        return -ESPIPE;
    if (!len)
        return 0;
    ftwdt101_restart();
    return 1;
}

static int ftwdt101dog_keepalive(int __user *arg)
{
    unsigned int pclk = pmu_read_pclk();
    struct timeval tv;
    int seconds;

    /* An unreadable count keeps the current one running. */
    if (get_user(seconds, arg)) {
        ftwdt101_restart();
        return 0;
    }
    /* No count is a negative time: refused rather than loaded as 0, which
     * would expire at once on a bad argument. */
    if (seconds < 0)
        return -EINVAL;
    do_gettimeofday(&tv);
    if (tv.tv_sec % FTWDT101_LOG_PERIOD == 0)
        printk("time:%d sec:%d PCLK:%d\n", (int)tv.tv_sec, seconds, pclk);
    writel(ftwdt101_count(pclk, seconds), FTWDT101_LOAD);
    ftwdt101_restart();
    return 0;
}

static int ftwdt101dog_ioctl(struct inode *inode, struct file *file, unsigned int cmd,
                             unsigned long arg)
{
    void __user *argp = (void __user *)arg;

    switch (cmd) {
    case WDIOC_GETSUPPORT:
        if (copy_to_user(argp, &ftwdt101_ident, sizeof(ftwdt101_ident)))
            return -EFAULT;
        return 0;
    case WDIOC_GETSTATUS:
        return put_user(0, (int __user *)argp);
    case WDIOC_KEEPALIVE:
        return ftwdt101dog_keepalive(argp);
    default:
        return -ENOIOCTLCMD;
    }
}

static struct file_operations ftwdt101dog_fops = {
    .owner = THIS_MODULE,
    .write = ftwdt101dog_write,
    .ioctl = ftwdt101dog_ioctl,
    .open = ftwdt101dog_open,
    .release = ftwdt101dog_release,
};

static struct miscdevice ftwdt101dog_miscdev = {
    .minor = WATCHDOG_MINOR,
    .name = "FTWDT101 watchdog",
    .fops = &ftwdt101dog_fops,
};

static int __init ftwdt101dog_init(void)
{
    int ret = misc_register(&ftwdt101dog_miscdev);

    if (ret == 0)
        printk("FTWDT101 Watchdog Timer: timer margin %d sec\n", ftwdt101_margin);
    return ret;
}

static void __exit ftwdt101dog_exit(void)
{
    misc_deregister(&ftwdt101dog_miscdev);
}

module_init(ftwdt101dog_init);
module_exit(ftwdt101dog_exit);
MODULE_DESCRIPTION("FTWDT101 Watchdog");
MODULE_LICENSE("GPL");
