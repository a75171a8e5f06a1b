/* Three push buttons on GPIO port 0 as Unix signals for one process: the
 * process writes its id into /proc/gpio, and a pressed button's interrupt
 * sends it that button's signal. The interrupt handler debounces by polling
 * the pins until one reads low. */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/proc_fs.h>
#include <linux/interrupt.h>
#include <linux/spinlock.h>
#include <linux/syscalls.h>
#include <asm/uaccess.h>
#include <asm/arch/fgpio.h>

#define KEY_PORT 0
#define KEY_PINS 0x36 /* pins 1, 2, 4 and 5; a pressed key reads low */
#define KEY_IRQ 13
#define KEY_POLLS 50001
#define GPIO_PROC_MODE 01411
#define GPIO_WRITE_MAX 20 /* characters plus the terminator */
#define PID_MAX 0x7fffffffUL
#define SIG_PLAY_SWITCH 30

static int mpid; /* the process the keys signal; 0 none */
static DEFINE_SPINLOCK(key_lock);
/* What the load set up, so that unload undoes exactly that and never a
 * resource another owner holds (a second instance finds /proc/gpio and
 * IRQ 13 taken by the first). */
static struct proc_dir_entry *gpio_entry; /* NULL: not created, pins untouched */
static int irq_held;                      /* request_irq succeeded */
static unsigned int trigger[10];

static void key_signal(const char *text, int sig)
{
    printk("%s", text);
    if (mpid)
        sys_kill(mpid, sig);
}

static void fgpio_play_next(void)
{
    key_signal("Play Next\n", 10);
}

static void fgpio_play_switch(void)
{
    key_signal("Play Switch\n", SIG_PLAY_SWITCH);
}

static void fgpio_play_enter(void)
{
    key_signal("Play Enter\n", 12);
}

/* Pins in the order they are looked at; pin 5 has no routine. */
static const struct {
    unsigned int pin;
    void (*routine)(void);
} keys[] = {
    {1, fgpio_play_next},
    {2, fgpio_play_switch},
    {4, fgpio_play_enter},
    {5, NULL},
};

static irqreturn_t gpio_interrupt_handler(int irq, void *dev_id, struct pt_regs *regs)
{
    unsigned long flags;
    unsigned int level, i;
    long polls;

    spin_lock_irqsave(&key_lock, flags);
    for (polls = 0; polls < KEY_POLLS; polls++) {
        level = read_data_input(KEY_PORT, KEY_PINS);
        for (i = 0; i < ARRAY_SIZE(keys); i++)
            if (!(level & (1u << keys[i].pin)))
                break;
        if (i < ARRAY_SIZE(keys)) {
            if (keys[i].routine)
                keys[i].routine();
            break;
        }
    }
    int_clear(KEY_PORT, KEY_PINS);
    spin_unlock_irqrestore(&key_lock, flags);
    set_int(KEY_PORT, KEY_PINS, KEY_PINS);
    return IRQ_HANDLED;
}

static int proc_read_gpio(char *page, char **start, off_t off, int count, int *eof, void *data)
{
    int len = sprintf(page, "%d\n", mpid);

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

/* The leading decimal digits are the process id; anything else, and a
 * number no process id can be, clears it. */
static int proc_write_gpio(struct file *file, const char __user *buffer, unsigned long count,
                           void *data)
{
    char buf[GPIO_WRITE_MAX];
    unsigned long n = min_t(unsigned long, count, sizeof(buf) - 1);
    unsigned long pid = 0; /* never above PID_MAX */
    char *p;

    if (copy_from_user(buf, buffer, n))
        return 0;
    buf[n] = '\0';
    for (p = buf; *p >= '0' && *p <= '9'; p++) {
        if (pid > (PID_MAX - (*p - '0')) / 10) {
            pid = 0;
            break;
        }
        pid = pid * 10 + (*p - '0');
    }
    mpid = pid;
    return count;
}

static int __init fgpio_init(void)
{
    int ret;

    mpid = 0;
    irq_held = 0;
    gpio_entry = create_proc_entry("gpio", GPIO_PROC_MODE, NULL);
    if (!gpio_entry) {
        printk("Fail to create proc entry: info!\n");
        return 0;
    }
    gpio_entry->read_proc = proc_read_gpio;
    gpio_entry->write_proc = proc_write_gpio;
    gpio_entry->owner = THIS_MODULE;

    trigger[0] = KEY_PORT;
    trigger[6] = KEY_PINS;
    trigger[9] = KEY_PINS;
    set_int(KEY_PORT, KEY_PINS, KEY_PINS);
    set_data_direct(KEY_PORT, KEY_PINS, 0);
    set_int_func(trigger);
    ret = request_irq(KEY_IRQ, gpio_interrupt_handler, SA_INTERRUPT, "gpio", NULL);
    if (ret)
        printk(KERN_WARNING "DORV GPIO: Unable to allocate IRQ %d\n", KEY_IRQ);
    else
        irq_held = 1;
    return 0;
}

static void __exit fgpio_exit(void)
{
    if (gpio_entry)
        set_int(KEY_PORT, KEY_PINS, 0);
    if (irq_held)
        free_irq(KEY_IRQ, NULL);
    irq_held = 0;
    if (gpio_entry)
        remove_proc_entry("gpio", NULL);
    gpio_entry = NULL;
}

module_init(fgpio_init);
module_exit(fgpio_exit);
MODULE_DESCRIPTION("GPIO keypad");
MODULE_LICENSE("GPL");
