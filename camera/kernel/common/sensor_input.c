/* Sensor-input framework, linked into every video-source module (see
 * sensor_input.h). Each module holds its own copy of this state. */
#include "sensor_input.h"

const char program_delims[] = " \r\n\t";

/* ---- module state ---- */

struct semaphore i2c_lock = __SEMAPHORE_INITIALIZER(i2c_lock, 1);
int i2c_init;
unsigned int mode_requests;
struct vcap_input_desc *channel0;

/* The registered module's description and its /proc files, from load to
 * unload. */
static const struct sensor_input *input;
static struct proc_dir_entry *root, *mode_entry;
static struct proc_dir_entry *file_entries[4];

/* ---- number reader and line splitter ---- */

static int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Kernel code has no C library: the module's own reader of the command
 * tokens, "0x" hexadecimal or decimal. */
int atoi(const char *s)
{
    int v = 0, neg = 0;

    if (!s)
        return 0;
    if (s[0] == '0' && s[1] == 'x' && hexval(s[2]) >= 0) {
        for (s += 2; hexval(*s) >= 0; s++)
            v = v * 16 + hexval(*s);
        return v;
    }
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v')
        s++;
    if (*s == '-' || *s == '+')
        neg = *s++ == '-';
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    return neg ? -v : v;
}

int substring(char **tokens, char *line, const char *delims)
{
    int n = 0;
    char *p = line;

    for (;;) {
        if (n == PROGRAM_TOKENS_MAX)
            return -E2BIG;
        tokens[n++] = p;
        p = strpbrk(p, delims);
        if (!p)
            break;
        *p++ = '\0';
    }
    tokens[n] = NULL;
    return n;
}

int program_line_bytes(const char *line, u8 *bytes)
{
    char buf[PROGRAM_LINE_MAX];
    char *tokens[PROGRAM_TOKENS_MAX + 1];
    int n, i;

    if (strlcpy(buf, line, sizeof(buf)) >= sizeof(buf)) {
        printk(KERN_ERR "program line too long: %.32s...\n", line);
        return -E2BIG;
    }
    n = substring(tokens, buf, program_delims);
    if (n < 0) {
        printk(KERN_ERR "program line has more than %d numbers: %.32s...\n", PROGRAM_TOKENS_MAX,
               line);
        return n;
    }
    for (i = 0; i < n; i++)
        bytes[i] = atoi(tokens[i]) & 0xff;
    return n;
}

/* ---- register programs ---- */

static void sleep_one_tick(void)
{
    signed long left = 1;

    while (left > 0) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        left = schedule_timeout(left);
    }
}

/* Polls the command register until the part is idle. A poll the bus does
 * not acknowledge counts as idle: the line write that follows then fails
 * and ends the program instead of polling a missing part ten million
 * times. */
static void check_doorbell(u16 iaddr, int bus_arg)
{
    u8 reg[2] = {DOORBELL_REG >> 8, DOORBELL_REG & 0xff};
    u8 val[2];
    struct i2c_msg msgs[2];
    long polls;

    msgs[0].addr = iaddr >> 1;
    msgs[0].flags = 0;
    msgs[0].len = sizeof(reg);
    msgs[0].buf = reg;
    msgs[1].addr = iaddr >> 1;
    msgs[1].flags = I2C_M_RD;
    msgs[1].len = sizeof(val);
    msgs[1].buf = val;
    for (polls = 0; polls < DOORBELL_POLLS_MAX; polls++) {
        val[0] = 0;
        if (DORV_i2c_xfer(msgs, 2, bus_arg) != 2 || !(val[0] & DOORBELL_BUSY))
            return;
    }
    printk("check_doorbell err\n");
}

static int run_program(u16 iaddr, const char *const *prog, int bus_arg, int sleep, int doorbell)
{
    u8 bytes[PROGRAM_TOKENS_MAX];
    struct i2c_msg msg;
    int n, ret;

    if (!prog)
        return 0;
    for (; *prog; prog++) {
        n = program_line_bytes(*prog, bytes);
        if (n < 0)
            return -1;
        if (doorbell)
            check_doorbell(iaddr, bus_arg);
        msg.addr = iaddr >> 1;
        msg.flags = 0;
        msg.len = n;
        msg.buf = bytes;
        ret = DORV_i2c_xfer(&msg, 1, bus_arg);
        if (ret != 1) {
            printk("err(i2c_xfer)::%d\n!", ret);
            return -1;
        }
        if (sleep)
            sleep_one_tick();
    }
    return 0;
}

int RunProgram_ext(u16 iaddr, const char *const *prog, int bus_arg, int sleep)
{
    return run_program(iaddr, prog, bus_arg, sleep, 0);
}

int RunProgram(u16 iaddr, const char *const *prog, int bus_arg)
{
    return run_program(iaddr, prog, bus_arg, 0, 0);
}

int RunProgram_ext_9v136(u16 iaddr, const char *const *prog, int bus_arg, int sleep)
{
    return run_program(iaddr, prog, bus_arg, sleep, 1);
}

int RunProgram_9v136(u16 iaddr, const char *const *prog, int bus_arg)
{
    return run_program(iaddr, prog, bus_arg, 0, 1);
}

/* ---- start, reset and mode changes ---- */

static int vcap_module_get(void)
{
    return try_module_get(THIS_MODULE);
}

static void vcap_module_put(void)
{
    module_put(THIS_MODULE);
}

int input_reset_common(void)
{
    down(&i2c_lock);
    i2c_init = 0;
    up(&i2c_lock);
    return 0;
}

/* The mode is stored and published (write barrier) before the request, and
 * the request is made under i2c_lock, which the pass holds while it reads
 * both. A start that runs before the request then already programs the new
 * mode; one that ran before the store leaves the request pending for the
 * next start. Never the other way round, which would mark the old mode done
 * and lose the new one until a reset. */
void request_mode(unsigned int *mode_var, unsigned int mode)
{
    *(volatile unsigned int *)mode_var = mode;
    smp_wmb();
    down(&i2c_lock);
    mode_requests++;
    i2c_init = 0;
    up(&i2c_lock);
}

/* The sensor counts as programmed only if no new mode arrived meanwhile. */
void programming_done(unsigned int seq)
{
    i2c_init = seq == mode_requests;
}

/* ---- /proc files ---- */

int proc_answer(char *page, char **start, off_t off, int count, int *eof, int len)
{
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

static const char *mode_text(const char *const *names, unsigned int n, unsigned int mode)
{
    return mode < n ? names[mode] : "";
}

int mode_list_read(char *page, char **start, off_t off, int count, int *eof,
                   enum mode_list_layout layout, const char *const *names, unsigned int n,
                   unsigned int mode)
{
    int len = sprintf(page, "Mode:");
    unsigned int i;

    for (i = 0; i < n; i++) {
        if (layout == MODE_LIST_SEPARATED)
            len += sprintf(page + len, "%s%u:%s", i ? "  " : " ", i, names[i]);
        else
            len += sprintf(page + len, "%i:%s ", i, names[i]);
    }
    len += sprintf(page + len,
                   layout == MODE_LIST_SEPARATED ? "\nCurrent mode:%s\n" : "\nCurrent Mode:%s\n",
                   mode_text(names, n, mode));
    return proc_answer(page, start, off, count, eof, len);
}

static int digit_of(char c, unsigned int base)
{
    if (c >= '0' && c <= '9')
        return c - '0' < (int)base;
    return base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

int proc_write_number(const char __user *buffer, unsigned long count, unsigned int base,
                      unsigned int *value)
{
    char buf[MODE_WRITE_MAX];
    unsigned long n = min_t(unsigned long, count, sizeof(buf) - 1);
    char *p, *end;

    if (copy_from_user(buf, buffer, n))
        return -EFAULT;
    buf[n] = '\0';
    /* The number the text begins with, and only as much of it as fits the
     * type: the kernel's reader refuses a number that does not fit, where
     * a wrapping one could name a valid mode. */
    for (p = buf; *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'; p++)
        ;
    end = p + (*p == '+');
    if (base == 16 && end[0] == '0' && (end[1] == 'x' || end[1] == 'X'))
        end += 2;
    while (digit_of(*end, base))
        end++;
    *end = '\0';
    return kstrtouint(p, base, value) == 0;
}

static int proc_read_mode(char *page, char **start, off_t off, int count, int *eof, void *data)
{
    return mode_list_read(page, start, off, count, eof, input->layout, input->mode_names,
                          input->n_modes, *input->mode);
}

static int proc_write_mode(struct file *file, const char __user *buffer, unsigned long count,
                           void *data)
{
    unsigned int mode;
    int ret = proc_write_number(buffer, count, 10, &mode);

    if (ret < 0)
        return 0;
    if (ret && mode < input->n_modes && input->set_mode)
        input->set_mode(mode);
    return count;
}

/* ---- load and unload ---- */

static struct proc_dir_entry *proc_file(const char *name, read_proc_t *read, write_proc_t *write)
{
    struct proc_dir_entry *e = fcap_create_proc_entry(name, S_IRUGO | S_IXUGO, root);

    if (!e) {
        printk(KERN_ERR "%s(%s): Fail to create proc mode!\n\n", input->chip, "proc_init");
        return NULL;
    }
    e->read_proc = read;
    e->write_proc = write;
    e->owner = THIS_MODULE;
    return e;
}

static void proc_exit(void)
{
    unsigned int i = input->n_files;

    while (i-- > 0) {
        if (file_entries[i])
            fcap_remove_proc_entry(root, file_entries[i]);
        file_entries[i] = NULL;
    }
    fcap_remove_proc_entry(root, mode_entry);
    fcap_remove_proc_entry(NULL, root);
    mode_entry = NULL;
    root = NULL;
}

/* Creates /proc/fcap/<dir>, its mode file and the module's further files. */
static int proc_init(void)
{
    unsigned int i;

    root = fcap_create_proc_entry(input->proc_dir, S_IFDIR | S_IRUGO | S_IXUGO, NULL);
    if (!root) {
        printk(KERN_ERR "%s(%s): Fail to create proc root!\n\n", input->chip, "proc_init");
        return -EINVAL;
    }
    root->owner = THIS_MODULE;
    mode_entry = proc_file("mode", proc_read_mode, proc_write_mode);
    if (!mode_entry)
        goto remove_root;
    for (i = 0; i < input->n_files; i++) {
        file_entries[i] =
            proc_file(input->files[i].name, input->files[i].read, input->files[i].write);
        if (!file_entries[i])
            goto remove_files;
    }
    return 0;

remove_files:
    proc_exit();
    return -EINVAL;
remove_root:
    fcap_remove_proc_entry(NULL, root);
    root = NULL;
    return -EINVAL;
}

static void run_first_start(void)
{
    if (input->first_start)
        input->first_start();
    else
        input->start(0);
}

int sensor_input_register(const struct sensor_input *in)
{
    int ret;

    if (*in->mode >= in->n_modes) {
        printk(KERN_ERR "%s(%s): Capture mode %u is out of range!\n", in->chip, "input_init",
               *in->mode);
        return -EINVAL;
    }
    if (in->n_files > ARRAY_SIZE(file_entries)) {
        printk(KERN_ERR "%s(%s): more than %u proc files!\n", in->chip, "input_init",
               (unsigned int)ARRAY_SIZE(file_entries));
        return -EINVAL;
    }
    if (fcap_drv_get_input_API_ver() > FCAP_INPUT_API_VERSION) {
        printk(KERN_ERR "%s(%s): Driver version is not compatibility with fcap_common.ko.!\n",
               in->chip, "input_init");
        return -EFAULT;
    }
    channel0 = kmalloc(sizeof(*channel0), GFP_KERNEL);
    if (!channel0)
        return -ENOMEM;
    memset(channel0, 0, sizeof(*channel0));
    input = in;
    channel0->port = *in->src & 3;
    channel0->enable = 1;
    channel0->module_get = vcap_module_get;
    channel0->module_put = vcap_module_put;
    in->describe(channel0);
    channel0->init = in->start;
    channel0->reset = in->reset;

    if (in->first == FIRST_START_BEFORE_REGISTER)
        run_first_start();
    ret = fcap_input_register(channel0);
    if (in->first == FIRST_START_AT_REGISTER)
        run_first_start();
    if (ret < 0)
        goto free_desc;
    if (in->first == FIRST_START_REGISTERED)
        run_first_start();
    ret = proc_init();
    if (ret)
        goto unregister_desc;
    return 0;

unregister_desc:
    fcap_input_unregister(channel0);
free_desc:
    kfree(channel0);
    channel0 = NULL;
    input = NULL;
    if (in->load_error)
        printk("%s", in->load_error);
    return ret;
}

void sensor_input_unregister(const struct sensor_input *in)
{
    if (!in || in != input)
        return;
    proc_exit();
    fcap_input_unregister(channel0);
    kfree(channel0);
    channel0 = NULL;
    input = NULL;
}
