/* A module that uses every service of the shim, for the shim's own test:
 * parameters of each type, a /proc directory with files read the three ways
 * the kernel allows, a command file, a semaphore, delays and I2C. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/delay.h>
#include <linux/sched.h>
#include <linux/proc_fs.h>
#include <linux/errno.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <asm/arch/dorv_i2c.h>

static int count = 3;
static unsigned int level = 7;
/* run_command sends to port >> 1, so the default 0x90 addresses 0x48. */
static unsigned short port = 0x90;
static char *name = "none";
module_param(count, int, 0644);
MODULE_PARM_DESC(count, "How many");
module_param(level, uint, 0644);
module_param(port, ushort, 0444);
module_param(name, charp, 0644);

/* testmod_init increments it, so it reads 1 after any load only when the data starts afresh. */
static int loads; /* 0 at every load: the module's data starts afresh */
/* A semaphore starting at 1, used by the "lock" command. */
static DECLARE_MUTEX(lock);
static struct proc_dir_entry *root, *small_file, *big_file, *cmd_file;

/* Way 0: the data of offset off is placed at page + off. */
static int small_read(char *page, char **start, off_t off, int count, int *eof, void *data)
{
    /* Way 0: the whole text is built on every call and off and count are ignored. The shim then
       takes the part at off from the page. */
    int len = sprintf(page, "loads=%d level=%u name=%s\n", loads, level, name);

    *eof = 1;
    return len;
}

/* Way 2: a text longer than one block, handed back from *start. */
static int big_read(char *page, char **start, off_t off, int count, int *eof, void *data)
{
    int len = 0, i;

    /* 130 lines of 25 bytes make 3250 bytes, all written into the page on each call. */
    for (i = 0; i < 130; i++)
        len += sprintf(page + len, "line %03d of the big file\n", i);
    if (off >= len) {
        *eof = 1;
        return 0;
    }
    *start = page + off;
    len -= off;
    if (len > count)
        len = count;
    else
        *eof = 1;
    return len;
}

static int run_command(const char *cmd)
{
    unsigned int n = 0;
    u8 bytes[2];
    struct i2c_msg msg;

    /* Commands are tried in this order, and each sscanf must match its whole prefix and a number. */
    if (sscanf(cmd, "mdelay %u", &n) == 1) {
        mdelay(n);
    } else if (sscanf(cmd, "udelay %u", &n) == 1) {
        udelay(n);
    } else if (sscanf(cmd, "tick %u", &n) == 1) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule_timeout(n);
    } else if (sscanf(cmd, "write %x", &n) == 1) {
        /* The high byte is sent first: "write 0a0b" sends 0a then 0b. */
        bytes[0] = n >> 8;
        bytes[1] = n;
        msg.addr = port >> 1;
        msg.flags = 0;
        msg.len = 2;
        msg.buf = bytes;
        /* The transfer result is returned as is, so bus errors reach the writer. */
        return DORV_i2c_xfer(&msg, 1, 60);
    } else if (!strcmp(cmd, "lock")) {
        /* Takes the semaphore without waiting and releases it at once. It returns -EBUSY while
           another holder has it. */
        if (down_trylock(&lock))
            return -EBUSY;
        up(&lock);
    } else {
        return -EINVAL;
    }
    return 0;
}

static int cmd_write(struct file *file, const char __user *buffer, unsigned long count, void *data)
{
    char cmd[32];
    /* Keeps at most 31 characters so that the terminator fits. */
    unsigned long n = min_t(unsigned long, count, sizeof(cmd) - 1);
    int ret;

    if (copy_from_user(cmd, buffer, n))
        return -EFAULT;
    cmd[n] = '\0';
    ret = run_command(cmd);
    /* On success the whole count is reported, even when the text was cut; errors pass through. */
    return ret < 0 ? ret : (int)count;
}

static int __init testmod_init(void)
{
    /* Checked before anything is created, so a refused load leaves no /proc directory. */
    if (count < 0)
        return -EINVAL;
    loads++;
    root = proc_mkdir("kshim_test", NULL);
    if (!root)
        goto fail;
    small_file = create_proc_entry("small", 0444, root);
    if (!small_file)
        goto remove_root;
    small_file->read_proc = small_read;
    big_file = create_proc_entry("big", 0444, root);
    if (!big_file)
        goto remove_small;
    big_file->read_proc = big_read;
    cmd_file = create_proc_entry("cmd", 0200, root);
    if (!cmd_file)
        goto remove_big;
    cmd_file->write_proc = cmd_write;
    printk(KERN_INFO "testmod: count=%d port=%#x\n", count, port);
    return 0;

/* The labels undo the creations in reverse order, each falling through to the next. */
remove_big:
    remove_proc_entry("big", root);
remove_small:
    remove_proc_entry("small", root);
remove_root:
    remove_proc_entry("kshim_test", NULL);
fail:
    return -ENOMEM;
}

static void __exit testmod_exit(void)
{
    /* Files are removed before their directory. */
    remove_proc_entry("cmd", root);
    remove_proc_entry("big", root);
    remove_proc_entry("small", root);
    remove_proc_entry("kshim_test", NULL);
}

module_init(testmod_init);
module_exit(testmod_exit);
MODULE_DESCRIPTION("kernel shim self-test");
MODULE_VERSION("1.0");
MODULE_LICENSE("GPL");
