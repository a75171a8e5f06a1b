// The Linux 2.6.14 kernel services the camera's modules use, in user space.
// Delays advance a virtual clock; semaphores sleep on one condition; /proc
// entries are a tree of callable handlers that the rest of the system reaches
// through devsim; I2C transfers go to the simulated bus; the capture driver,
// the chip services and module loading are fakes a test can steer.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <cstdint>
#include <sched.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include <devsim/devsim.h>
#include <devsim/i2c_platform.h>

#include "../host/kshim/kshim.h"
#include "../include/linux/delay.h"
#include "../include/linux/module.h"
#include "../include/linux/sched.h"
#include "../include/linux/slab.h"
#include "../include/linux/spinlock.h"
#include "../include/asm/semaphore.h"
#include "../include/asm/system.h"
#include "../include/asm/uaccess.h"
#include "../include/asm/arch/dorv_i2c.h"
#include "../include/asm/arch/platform.h"
#include "../include/asm/io.h"
#include "../include/linux/miscdevice.h"
#include "../include/linux/time.h"
#include "../include/linux/interrupt.h"
#include "../include/linux/syscalls.h"
#include "../include/asm/arch/fgpio.h"
#include <csignal>
#include "../include/linux/err.h"
#include "../include/sound/core.h"
#include "../include/sound/info.h"
#include "../include/asm/arch/ftssp010.h"
#include "../include/asm/arch/fmem.h"

namespace
{

/* ---- state shared by the services; one lock for all but the semaphores ---- */
std::recursive_mutex shim_lock;

// Kernel log: printk output plus the shim's own warnings, returned by kshim_log; kshim_reset and
// kshim_log_clear empty it.
std::string klog;

/* Clock in nanoseconds; jiffies follow it. */
unsigned long long clock_ns;

/* Trace: finished text plus the open segment's counters. */
std::string trace_done;
// The open trace segment: I2C transfers and schedule_timeout ticks since the last delay.
// flush_segment folds them into trace_done.
unsigned long seg_xfers, seg_ticks;
unsigned long i2c_calls;
// Bit n is set once a transfer used bus_arg n, for n from 0 to 63; other values are not recorded.
unsigned long long i2c_bus_args;

// When set, DORV_i2c_xfer hands each transfer here instead of to the simulated bus.
kshim_i2c_handler i2c_handler;
void *i2c_handler_ctx;
// Opened on the first bus transfer and kept open; kshim_reset closes it.
int i2c_fd = -1;

unsigned int fcap_api_version = FCAP_INPUT_API_VERSION;
int fcap_register_err;
// Countdown: the fcap_create_proc_entry call that takes it from 1 to 0 returns null.
int fcap_proc_fail_nth;
std::vector<vcap_input_desc *> fcap_inputs;
kshim_fcap_hook fcap_unregister_hook;
kshim_barrier_hook wmb_hook; /* run at each smp_wmb; under shim_lock to read */
void *wmb_hook_ctx;
void *fcap_unregister_ctx;
// Values ft_get_version and ft_get_ahb_clk return; kshim_reset restores these defaults.
unsigned int chip_version = 4;
unsigned int ahb_clk = 100000000;

// Number of upcoming kmalloc calls to fail, kzalloc included; each failure uses up one.
int kmalloc_failures;
// Upcoming copy_from_user and copy_to_user calls, counted separately, that report every byte as
// uncopied.
int copy_failures;
int copy_to_failures;

// Registered devices; misc_register refuses a second device with the same minor.
std::vector<miscdevice *> misc_devices;
int misc_register_err;
std::map<unsigned long, unsigned int> mmio;
std::string mmio_log;
// Seconds that do_gettimeofday reports, set by the test and not tied to clock_ns.
long time_of_day;

struct IrqLine {
    irqreturn_t (*handler)(int, void *, struct pt_regs *);
    unsigned long flags;
    std::string name;
    void *dev_id;
};
// One handler per line number, with no sharing.
std::map<unsigned int, IrqLine> irqs;
int request_irq_err;
unsigned int gpio_value, gpio_then;
unsigned long gpio_switch_after, gpio_read_count;
std::string gpio_log;
// One line per sys_kill call, refused calls included.
std::string kill_log;

kshim_mmio_hook mmio_hook;
void *mmio_hook_ctx;
std::map<unsigned long, unsigned long> mmio_read_count;
std::map<unsigned long, std::vector<unsigned char>> iomem_blocks;
int fmem_failures;
// Recorded before the failure check, so a failed fmem_alloc still leaves its size and protection
// here.
size_t fmem_last_size;
unsigned long fmem_last_prot;
// Requested (not rounded) sizes of blocks that fmem_alloc handed out and fmem_free has not taken
// back.
std::map<void *, size_t> fmem_blocks;
// Next fake physical address; each allocation advances it by its size rounded up to 64 KiB. From
// 0x20000000, a 0x1000-byte block gets 0x20000000 and the next one starts at 0x20010000.
u32 fmem_next_phys = 0x20000000;
// Requested size of each live kmalloc block, zero sizes included.
std::map<void *, size_t> kmalloc_blocks;
/* First-level table of the one process and its second-level tables. */
std::vector<pgd_t> user_pgd(4096);
// Second-level tables keyed by first-level index; user_pgd entries hold the data address of these
// vectors.
std::map<unsigned long, std::vector<pte_t>> user_ptes;
mm_struct user_mm{user_pgd.data()};
// The one task kshim_current returns; its mm uses user_pgd as the first-level table.
task_struct user_task{&user_mm, 1};

// At most one probed port; ftssp010_ssp_probe gives -EBUSY while it exists.
ftssp010_port *ssp_port;
// The probed port's card, cleared at each probe.
snd_card ssp_card;
unsigned long ssp_hw_arg;
int ssp_probe_err;
int card_register_err;
// Countdown: the snd_info_register call that takes it from 1 to 0 fails with -ENOMEM.
int info_register_fail_nth;

void gpio_note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Called with shim_lock held. It formats into 128 bytes, so a longer line is cut before the
// newline goes on.
void gpio_note(const char *fmt, ...)
{
    char line[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    gpio_log += line;
    gpio_log += '\n';
}

void mmio_write(unsigned long addr, unsigned int v, int bits)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    mmio[addr] = v;
    char line[64];
    // The digit count follows the width: a 32-bit write of 0x1234 to 0x90000010 logs "w32 90000010
    // 00001234", and an 8-bit write of 0x5 logs "05".
    snprintf(line, sizeof line, "w%d %08lx %0*x\n", bits, addr, bits / 4, v);
    mmio_log += line;
}

// Callers hold shim_lock. jiffies is recomputed from the whole clock rather than incremented, so
// sub-tick remainders carry over. If HZ is 100, each jiffy is 10 000 000 ns, and two delays of 15
// ms give jiffies 3, not 2.
void advance(unsigned long long ns)
{
    clock_ns += ns;
    jiffies = (unsigned long)(clock_ns / (1000000000ull / HZ));
}

void flush_segment()
{
    // An empty segment adds nothing. Three transfers and two ticks add "x3/t2", transfers alone
    // add "x3" and ticks alone add "t2"; items are separated by spaces.
    if (!seg_xfers && !seg_ticks)
        return;
    if (!trace_done.empty())
        trace_done += ' ';
    if (seg_xfers)
        trace_done += "x" + std::to_string(seg_xfers);
    if (seg_xfers && seg_ticks)
        trace_done += '/';
    if (seg_ticks)
        trace_done += "t" + std::to_string(seg_ticks);
    seg_xfers = seg_ticks = 0;
}

void trace_wait(const std::string &what)
{
    // The open segment is closed before the label is added, so two transfers followed by mdelay(5)
    // read "x2 5ms".
    flush_segment();
    if (!trace_done.empty())
        trace_done += ' ';
    trace_done += what;
}

/* ---- semaphores sleep on one condition ---- */
std::mutex sem_lock;
// One condition serves every semaphore: up wakes all waiters, and each rechecks its own count.
std::condition_variable sem_wake;

/* ---- spinlocks ---- */
void spin_acquire(spinlock_t *l)
{
    // Test-and-set with acquire order, yielding the thread between tries; no interrupt state is
    // saved or masked.
    while (__atomic_exchange_n(&l->lock, 1, __ATOMIC_ACQUIRE))
        sched_yield();
}

/* ---- modules ---- */
struct Param {
    // var points at the module's variable, which set_param writes with the width the type implies;
    // perm is only reported back.
    std::string name;
    kshim_param_type type;
    void *var;
    unsigned int perm;
};

} // namespace

// One loaded module. handle comes from dlopen, mod points at the module's own __this_module, and
// params, descs and info are filled while its constructors run.
struct kshim_module {
    std::string path;
    void *handle = nullptr;
    module *mod = nullptr;
    std::vector<Param> params;
    std::map<std::string, std::string> descs;
    std::map<std::string, std::string> info;
    // A std::list keeps each stored string at a fixed address when later ones are added, so
    // earlier charp variables keep pointing at live text.
    std::list<std::string> strings; /* text of charp parameters */
    // The module's cleanup_module, or null if it has none, in which case kshim_rmmod skips it.
    void (*exit_fn)(void) = nullptr;
};

namespace
{

// Set only around dlopen in kshim_insmod; registrations made while it is null are dropped.
kshim_module *loading; /* the module whose constructors are running */

// Linear search; if a name is repeated, the first registration wins.
Param *find_param(kshim_module *m, const char *name)
{
    for (Param &p : m->params)
        if (p.name == name)
            return &p;
    return nullptr;
}

// A charp stores a copy of value in m->strings and points the variable at it. A bool accepts y, Y,
// 1, n, N or 0 into an int. Numbers go through strtoll or strtoull with base 0, so "0x10" is 16
// and "010" is 8.
int set_param(kshim_module *m, Param &p, const std::string &value)
{
    const char *s = value.c_str();
    char *end = nullptr;
    // errno is cleared so that only a range error from this conversion fails the parameter.
    errno = 0;
    if (p.type == KSHIM_PARAM_charp) {
        m->strings.push_back(value);
        *(char **)p.var = m->strings.back().data();
        return 0;
    }
    if (p.type == KSHIM_PARAM_bool) {
        if (value == "y" || value == "Y" || value == "1")
            *(int *)p.var = 1;
        else if (value == "n" || value == "N" || value == "0")
            *(int *)p.var = 0;
        else
            return -EINVAL;
        return 0;
    }
    bool is_signed =
        p.type == KSHIM_PARAM_int || p.type == KSHIM_PARAM_short || p.type == KSHIM_PARAM_long;
    long long sv = 0;
    unsigned long long uv = 0;
    if (is_signed)
        sv = strtoll(s, &end, 0);
    else
        uv = strtoull(s, &end, 0);
    // The whole text must convert: an empty value, trailing characters such as "12k", or an
    // overflow of long long all give -EINVAL.
    if (end == s || *end || errno)
        return -EINVAL;
    // Narrower types are cut by the cast with no range check: "70000" into a short stores 4464,
    // and "-1" into an unsigned short stores 65535.
    switch (p.type) {
    case KSHIM_PARAM_int:
        *(int *)p.var = (int)sv;
        break;
    case KSHIM_PARAM_short:
        *(short *)p.var = (short)sv;
        break;
    case KSHIM_PARAM_long:
        *(long *)p.var = (long)sv;
        break;
    case KSHIM_PARAM_uint:
        *(unsigned int *)p.var = (unsigned int)uv;
        break;
    case KSHIM_PARAM_ushort:
        *(unsigned short *)p.var = (unsigned short)uv;
        break;
    case KSHIM_PARAM_ulong:
        *(unsigned long *)p.var = (unsigned long)uv;
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

// Splits args on whitespace into name=value words and sets them in order; the first bad word stops
// the run, with earlier words already applied. "a=1  b=0x2" sets both. A value may itself contain
// '=', since only the first one splits.
int apply_args(kshim_module *m, const char *args)
{
    std::string all = args ? args : "";
    size_t i = 0;
    while (i < all.size()) {
        while (i < all.size() && isspace((unsigned char)all[i]))
            i++;
        size_t j = i;
        while (j < all.size() && !isspace((unsigned char)all[j]))
            j++;
        if (j == i)
            break;
        std::string arg = all.substr(i, j - i);
        i = j;
        size_t eq = arg.find('=');
        std::string name = arg.substr(0, eq);
        Param *p = find_param(m, name.c_str());
        // A word without '=' is reported as an unknown parameter, even when the name exists.
        if (!p || eq == std::string::npos) {
            klog += "<3>" + m->path + ": Unknown parameter `" + name + "'\n";
            return -EINVAL;
        }
        if (set_param(m, *p, arg.substr(eq + 1)) < 0) {
            klog += "<3>";
            klog += m->path;
            klog += ": `" + arg;
            klog += "' invalid for parameter `" + name;
            klog += "'\n";
            return -EINVAL;
        }
    }
    return 0;
}

/* ---- /proc tree ---- */
struct Node {
    // node_of casts a proc_dir_entry pointer to its Node, which relies on e being the first
    // member, so keep it there.
    proc_dir_entry e{};
    std::string name;
    bool dir = false;
};

// /proc itself: never freed, and the parent of every top-level entry.
Node proc_root;
// Made on first use by fcap_dir.
Node *fcap_root; /* /proc/fcap, the capture driver's directory */

Node *node_of(proc_dir_entry *e)
{
    return reinterpret_cast<Node *>(e);
}

Node *child(Node *dir, const std::string &name)
{
    // Walks the sibling list, newest entry first, comparing names exactly.
    for (proc_dir_entry *c = dir->e.subdir; c; c = c->next)
        if (node_of(c)->name == name)
            return node_of(c);
    return nullptr;
}

Node *lookup(const char *path)
{
    // The path must begin with "/proc". Runs of slashes are skipped, so "/proc" and "/proc/" give
    // the root and "/proc//fcap/x" finds x under fcap. A missing component makes the whole lookup
    // null.
    if (!path || strncmp(path, "/proc", 5) != 0)
        return nullptr;
    Node *n = &proc_root;
    std::string rest = path + 5;
    size_t i = 0;
    while (n && i < rest.size()) {
        while (i < rest.size() && rest[i] == '/')
            i++;
        size_t j = rest.find('/', i);
        if (j == std::string::npos)
            j = rest.size();
        if (j > i)
            n = child(n, rest.substr(i, j - i));
        i = j;
    }
    return n;
}

Node *make_entry(const char *name, mode_t mode, Node *parent)
{
    // Refuses a name that is null, empty, contains '/' or already exists in parent. The node goes
    // at the head of parent's list. A file whose mode has no type bits gets S_IFREG, so 0644
    // becomes S_IFREG | 0644.
    if (!name || !*name || strchr(name, '/') || child(parent, name))
        return nullptr;
    Node *n = new Node;
    n->name = name;
    n->dir = (mode & S_IFMT) == S_IFDIR;
    // e.name points into the node's own string, so it lasts as long as the node.
    n->e.name = n->name.c_str();
    n->e.mode = n->dir ? mode : (mode & S_IFMT) ? mode : (mode | S_IFREG);
    n->e.parent = &parent->e;
    n->e.next = parent->e.subdir;
    parent->e.subdir = &n->e;
    return n;
}

void free_tree(Node *n)
{
    // Frees the node and everything under it, depth first; next is read before each child is
    // freed.
    proc_dir_entry *c = n->e.subdir;
    while (c) {
        proc_dir_entry *next = c->next;
        free_tree(node_of(c));
        c = next;
    }
    delete n;
}

void unlink_entry(Node *parent, Node *n)
{
    // Unhooks n from parent's list if it is there, then frees n with all its children, logging a
    // warning when it had any.
    for (proc_dir_entry **pp = &parent->e.subdir; *pp; pp = &(*pp)->next)
        if (*pp == &n->e) {
            *pp = n->e.next;
            break;
        }
    if (n->e.subdir)
        klog += "<4>remove_proc_entry: " + n->name + " still has entries\n";
    free_tree(n);
}

Node *fcap_dir()
{
    // Created on first call under /proc with mode 0555; returns null if creation fails.
    if (!fcap_root)
        fcap_root = make_entry("fcap", S_IFDIR | 0555, &proc_root);
    return fcap_root;
}

/* The kernel's proc_file_read: page-sized calls of read_proc, honouring the
 * three ways a handler may hand back its data. */
constexpr int PAGE = 4096;
// Each read_proc call is asked for at most 3072 bytes, leaving room in the 4096-byte page.
constexpr int PROC_BLOCK_SIZE = PAGE - 1024;

ssize_t proc_file_read(proc_dir_entry *e, char *buf, size_t nbytes, off_t *ppos)
{
    // Calls read_proc until nbytes are copied, eof is set or it returns 0. A negative return is
    // passed on only if nothing was copied yet; otherwise the bytes already copied are returned.
    if (!e->read_proc)
        return -EIO;
    std::vector<char> page(PAGE);
    ssize_t retval = 0;
    int eof = 0;
    while (nbytes > 0 && !eof) {
        int count = (int)std::min<size_t>(PROC_BLOCK_SIZE, nbytes);
        char *start = nullptr;
        int n = e->read_proc(page.data(), &start, *ppos, count, &eof, e->data);
        if (n == 0)
            break;
        if (n < 0) {
            if (retval == 0)
                retval = n;
            break;
        }
        off_t step = n;
        if (!start) {
            /* Way 0: the data of offset *ppos sits at page + *ppos. */
            if (n > PAGE)
                n = PAGE;
            // Example: a handler writes its whole 100-byte text into the page and returns 100 with
            // *ppos at 40. The 60 bytes from page + 40 are copied and *ppos becomes 100; the next
            // call leaves n at 0 and the loop stops.
            n -= (int)*ppos;
            if (n <= 0)
                break;
            if (n > count)
                n = count;
            start = page.data() + *ppos;
            step = n;
        } else if (start < page.data()) {
            /* Way 1: data at the page start, the offset step in start. */
            step = (off_t)(uintptr_t)start;
            if (n > count)
                n = count;
            start = page.data();
        } else {
            /* Way 2: data at start, inside the page. */
            if (n > count)
                n = count;
            // Data that would run past the page end fails the read with -EIO, unless some bytes
            // were already copied.
            if (start + n > page.data() + PAGE) {
                if (retval == 0)
                    retval = -EIO;
                break;
            }
            step = n;
        }
        // In way 1, *ppos advances by the step the handler gave, which need not equal the bytes
        // copied.
        memcpy(buf, start, (size_t)n);
        *ppos += step;
        nbytes -= (size_t)n;
        buf += n;
        retval += n;
    }
    return retval;
}

/* ---- /proc files reached through devsim ---- */
struct ProcOpen {
    // devsim's per-open private area, sized by priv_size; the path is copied at open and cut to
    // 255 characters.
    char path[256];
    off_t pos;
};

int proc_open(void *priv, const char *path, int)
{
    // Checks at open that the path exists and is not a directory; flags are ignored. Each later
    // read or write looks the path up again.
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    Node *n = lookup(path);
    if (!n) {
        errno = ENOENT;
        return -1;
    }
    if (n->dir) {
        errno = EISDIR;
        return -1;
    }
    ProcOpen *o = (ProcOpen *)priv;
    snprintf(o->path, sizeof o->path, "%s", path);
    o->pos = 0;
    return 0;
}

ssize_t proc_dev_read(void *priv, void *buf, size_t n)
{
    ProcOpen *o = (ProcOpen *)priv;
    // Reads from the stored offset and advances it by the bytes returned; a negative errno becomes
    // -1 with errno set.
    ssize_t r = kshim_proc_read(o->path, (char *)buf, n, o->pos);
    if (r < 0) {
        errno = (int)-r;
        return -1;
    }
    o->pos += r;
    return r;
}

ssize_t proc_dev_write(void *priv, const void *buf, size_t n)
{
    // Writes carry no offset: each one is handed whole to the entry's write_proc.
    ssize_t r = kshim_proc_write(((ProcOpen *)priv)->path, buf, n);
    if (r < 0) {
        errno = (int)-r;
        return -1;
    }
    return r;
}

void proc_close(void *) {}

// The three registrations share the same handlers and differ only in prefix.
const DevSimOps kshim_proc_fcap = {
    .name = "kshim_proc",
    .prefix = "/proc/fcap/",
    .priv_size = sizeof(ProcOpen),
    .open = proc_open,
    .ioctl = nullptr,
    .mmap = nullptr,
    .munmap = nullptr,
    .read = proc_dev_read,
    .write = proc_dev_write,
    .close = proc_close,
};
DEVSIM_REGISTER(kshim_proc_fcap)

const DevSimOps kshim_proc_gpio = {
    .name = "kshim_proc",
    .prefix = "/proc/gpio",
    .priv_size = sizeof(ProcOpen),
    .open = proc_open,
    .ioctl = nullptr,
    .mmap = nullptr,
    .munmap = nullptr,
    .read = proc_dev_read,
    .write = proc_dev_write,
    .close = proc_close,
};
DEVSIM_REGISTER(kshim_proc_gpio)

const DevSimOps kshim_proc_asound = {
    .name = "kshim_proc",
    .prefix = "/proc/asound/",
    .priv_size = sizeof(ProcOpen),
    .open = proc_open,
    .ioctl = nullptr,
    .mmap = nullptr,
    .munmap = nullptr,
    .read = proc_dev_read,
    .write = proc_dev_write,
    .close = proc_close,
};
DEVSIM_REGISTER(kshim_proc_asound)

/* ---- I2C to the simulated bus ---- */
int bus_transfer(i2c_msg *msgs, int num, int bus_arg)
{
    // Each message goes to the bus as one ioctl, with the 7-bit address shifted and the read bit
    // added, so a read from 0x48 goes out as 0x91. The first failing message ends the transfer
    // with a negative errno (or -EIO), after earlier messages were already sent. Success returns
    // num.
    if (i2c_fd < 0)
        i2c_fd = dev_open("/dev/i2c-0", O_RDWR);
    if (i2c_fd < 0)
        return -ENODEV;
    for (int i = 0; i < num; i++) {
        bool rd = msgs[i].flags & I2C_M_RD;
        i2c_platform_msg m{};
        m.addr = (uint8_t)((msgs[i].addr << 1) | (rd ? 1 : 0));
        m.flags = rd ? I2C_PLATFORM_READ : 0;
        m.len = msgs[i].len;
        m.buf = msgs[i].buf;
        m.arg = (uint32_t)bus_arg;
        if (dev_ioctl(i2c_fd, I2C_PLATFORM_XFER, &m) < 0)
            return errno ? -errno : -EIO;
    }
    return num;
}

} // namespace

/* ======================= kernel services ======================= */

extern "C" {

// Derived from the virtual clock by advance; nothing else moves it.
volatile unsigned long jiffies;

int printk(const char *fmt, ...)
{
    // Formatting happens before the lock is taken. Output over 1023 characters is cut in klog, but
    // the full length is returned. With KSHIM_VERBOSE set, each line also goes to stderr.
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    klog += line;
    if (getenv("KSHIM_VERBOSE"))
        fputs(line, stderr);
    return n;
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
    return strtoul(cp, endp, (int)base);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
    return strtol(cp, endp, (int)base);
}

int strnicmp(const char *a, const char *b, size_t n)
{
    return strncasecmp(a, b, n);
}

size_t strlcpy(char *dest, const char *src, size_t size)
{
    // Returns strlen(src) so callers can spot truncation: "hello" with size 4 copies "hel" and
    // returns 5, and size 0 writes nothing.
    size_t len = strlen(src);
    if (size) {
        size_t n = len >= size ? size - 1 : len;
        memcpy(dest, src, n);
        dest[n] = '\0';
    }
    return len;
}

void *kmalloc(size_t size, gfp_t)
{
    {
        // An injected failure uses up one count. Otherwise a size of 0 still gets a 1-byte block,
        // so a non-null pointer comes back. Flags are ignored, and the block is recorded for
        // kshim_kmalloc_outstanding.
        std::lock_guard<std::recursive_mutex> g(shim_lock);
        if (kmalloc_failures > 0) {
            kmalloc_failures--;
            return nullptr;
        }
    }
    void *p = malloc(size ? size : 1);
    if (p) {
        std::lock_guard<std::recursive_mutex> g(shim_lock);
        kmalloc_blocks[p] = size;
    }
    return p;
}

void *kzalloc(size_t size, gfp_t flags)
{
    void *p = kmalloc(size, flags);
    // Zeroes only size bytes, so a zero-size block is left as malloc gave it.
    if (p)
        memset(p, 0, size);
    return p;
}

void kfree(const void *p)
{
    // Null is ignored; the block is dropped from kmalloc_blocks before it is freed.
    if (!p)
        return;
    {
        std::lock_guard<std::recursive_mutex> g(shim_lock);
        kmalloc_blocks.erase(const_cast<void *>(p));
    }
    free(const_cast<void *>(p));
}

unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
    {
        std::lock_guard<std::recursive_mutex> g(shim_lock);
        // An injected failure copies nothing and returns n, the count of bytes not copied;
        // otherwise a plain memcpy is done and 0 returned.
        if (copy_failures > 0) {
            copy_failures--;
            return n;
        }
    }
    memcpy(to, from, n);
    return 0;
}

unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
    {
        std::lock_guard<std::recursive_mutex> g(shim_lock);
        if (copy_to_failures > 0) {
            copy_to_failures--;
            return n;
        }
    }
    memcpy(to, from, n);
    return 0;
}

int misc_register(struct miscdevice *misc)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    // The injected error comes first, then a clash of minor numbers gives -EBUSY. The caller's
    // pointer itself is stored, not a copy.
    if (misc_register_err)
        return misc_register_err;
    for (miscdevice *m : misc_devices)
        if (m->minor == misc->minor)
            return -EBUSY;
    misc_devices.push_back(misc);
    return 0;
}

int misc_deregister(struct miscdevice *misc)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    auto it = std::find(misc_devices.begin(), misc_devices.end(), misc);
    if (it == misc_devices.end())
        return -EINVAL;
    misc_devices.erase(it);
    return 0;
}

void writel(u32 value, volatile void *addr)
{
    mmio_write((unsigned long)addr, value, 32);
}

void writeb(u8 value, volatile void *addr)
{
    mmio_write((unsigned long)addr, value, 8);
}

u32 readl(const volatile void *addr)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    unsigned long a = (unsigned long)addr;
    mmio_read_count[a]++;
    unsigned int v = mmio[a];
    // Here the hook is called with shim_lock held; the recursive lock lets it call back into the
    // shim.
    return mmio_hook ? mmio_hook(a, v, mmio_hook_ctx) : v;
}

void memcpy_toio(volatile void *dst, const void *src, size_t count)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    const unsigned char *b = (const unsigned char *)src;
    iomem_blocks[(unsigned long)dst].assign(b, b + count);
    char line[64];
    snprintf(line, sizeof line, "copy %08lx %zu\n", (unsigned long)dst, count);
    mmio_log += line;
}

pgprot_t pgprot_kernel = L_PTE_PRESENT | 0x5F;

void *fmem_alloc(size_t size, dma_addr_t *phys, pgprot_t prot)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    // Size and protection are recorded even when the call then fails. *phys is written on success,
    // so callers must pass a valid pointer.
    fmem_last_size = size;
    fmem_last_prot = prot;
    if (fmem_failures > 0) {
        fmem_failures--;
        return nullptr;
    }
    // Rounded up to whole 4096-byte pages, so 5000 bytes allocate 8192 while fmem_blocks records
    // 5000.
    void *p = aligned_alloc(4096, (size + 4095) / 4096 * 4096);
    if (!p)
        return nullptr;
    fmem_blocks[p] = size;
    *phys = fmem_next_phys;
    fmem_next_phys += (u32)((size + 0xFFFF) & ~0xFFFFu);
    return p;
}

void fmem_free(size_t, void *virt, dma_addr_t)
{
    // Only pointers from fmem_alloc are freed; others are ignored, as are the size and physical
    // address.
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    if (fmem_blocks.erase(virt))
        free(virt);
}

struct task_struct *kshim_current(void)
{
    return &user_task;
}

u8 readb(const volatile void *addr)
{
    // The low byte of readl, so the read is counted and hooked like a 32-bit one.
    return (u8)readl(addr);
}

int request_irq(unsigned int irq, irqreturn_t (*handler)(int, void *, struct pt_regs *),
                unsigned long flags, const char *name, void *dev_id)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    if (request_irq_err)
        return request_irq_err;
    if (!handler)
        return -EINVAL;
    if (irqs.count(irq))
        return -EBUSY;
    irqs[irq] = {handler, flags, name ? name : "", dev_id};
    return 0;
}

void free_irq(unsigned int irq, void *dev_id)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    auto it = irqs.find(irq);
    if (it != irqs.end() && it->second.dev_id == dev_id)
        irqs.erase(it);
}

long sys_kill(int pid, int sig)
{
    {
        std::lock_guard<std::recursive_mutex> g(shim_lock);
        // Every call is logged, including calls refused below.
        kill_log += "kill " + std::to_string(pid) + " " + std::to_string(sig) + "\n";
    }
    /* Only a process of our own: a stray pid must not reach the host. */
    if (pid <= 0 || pid != getpid())
        return -EPERM;
    return kill(pid, sig) < 0 ? -errno : 0;
}

void set_int(int port, unsigned int mask, unsigned int enable)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    gpio_note("set_int %d %#x %#x", port, mask, enable);
}

void set_data_direct(int port, unsigned int mask, unsigned int direction)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    gpio_note("set_data_direct %d %#x %#x", port, mask, direction);
}

void set_int_func(unsigned int *record)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    std::string words;
    for (int i = 0; i < 10; i++)
        words += " " + std::to_string(record[i]);
    gpio_note("set_int_func%s", words.c_str());
}

unsigned int read_data_input(int, unsigned int)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    gpio_read_count++;
    if (gpio_switch_after && gpio_read_count > gpio_switch_after)
        return gpio_then;
    return gpio_value;
}

void int_clear(int port, unsigned int mask)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    gpio_note("int_clear %d %#x", port, mask);
}

/* ---- audio port driver ---- */

struct ftssp010_port *ftssp010_ssp_probe(int, struct module *)
{
    // Injected error first, then -EBUSY if a port is already out; otherwise a new port is made,
    // using the static card with id "FTSSP010".
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    if (ssp_probe_err)
        return (ftssp010_port *)ERR_PTR(ssp_probe_err);
    if (ssp_port)
        return (ftssp010_port *)ERR_PTR(-EBUSY);
    ssp_port = new ftssp010_port{};
    ssp_card = snd_card{};
    snprintf(ssp_card.id, sizeof ssp_card.id, "FTSSP010");
    ssp_port->card = &ssp_card;
    ssp_port->hw = 0x5550010;
    return ssp_port;
}

void ftssp010_ssp_hw_init(unsigned long hw)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    ssp_hw_arg = hw;
}

void ftssp010_ssp_remove(struct ftssp010_port *port)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    if (port && port == ssp_port) {
        delete ssp_port;
        ssp_port = nullptr;
    }
}

/* ---- ALSA core ---- */

int snd_card_register(struct snd_card *)
{
    // Returns only the injected error, 0 by default; the card is not recorded anywhere.
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    return card_register_err;
}

struct snd_info_entry *snd_info_create_card_entry(struct snd_card *card, const char *name,
                                                  struct snd_info_entry *parent)
{
    if (!card || !name)
        return nullptr;
    // calloc leaves every other field zero; the entry is not in /proc until snd_info_register.
    snd_info_entry *e = (snd_info_entry *)calloc(1, sizeof(snd_info_entry));
    if (!e)
        return nullptr;
    e->name = strdup(name);
    e->mode = S_IFREG | 0444;
    e->parent = parent;
    e->card = card;
    return e;
}

void snd_info_free_entry(struct snd_info_entry *entry)
{
    if (!entry)
        return;
    free((void *)entry->name);
    free(entry);
}

/* Text entries as /proc files: the whole text on every read, each write
 * handed over at once, cut to the entry's room. */
static int info_read(char *page, char **start, off_t off, int count, int *eof, void *data)
{
    // The module's read callback rebuilds the whole text on every call, into read_size bytes or a
    // page when that is 0; only the first 4096 bytes can be read. With 100 bytes of text at offset
    // 0 and count 3072, all 100 are copied, eof is set and 100 is returned; the next call, at
    // offset 100, returns 0.
    snd_info_entry *e = (snd_info_entry *)data;
    unsigned int size = e->c.text.read_size ? e->c.text.read_size : PAGE;
    std::vector<char> text(size);
    snd_info_buffer b{text.data(), 0, size, 0, 0, 0};
    if (e->c.text.read)
        e->c.text.read(e, &b);
    int len = (int)std::min<unsigned>(b.len, PAGE);
    if (off >= len) {
        *eof = 1;
        return 0;
    }
    memcpy(page, text.data() + off, (size_t)(len - off));
    len -= (int)off;
    if (len > count)
        len = count;
    else
        *eof = 1;
    *start = (char *)(uintptr_t)len; /* way 1: the data at the page start */
    return len;
}

static int info_write(struct file *, const char *buffer, unsigned long count, void *data)
{
    snd_info_entry *e = (snd_info_entry *)data;
    // At most size - 1 bytes are copied and NUL-terminated, yet the full count is returned: with
    // write_size 16, a 40-byte write hands over 15 bytes and reports 40. A failed copy gives
    // -EFAULT without running the callback.
    unsigned int size = e->c.text.write_size ? e->c.text.write_size : PAGE;
    std::vector<char> text(size);
    unsigned long n = std::min<unsigned long>(count, size - 1);
    if (copy_from_user(text.data(), buffer, n))
        return -EFAULT;
    text[n] = '\0';
    snd_info_buffer b{text.data(), 0, size, (unsigned int)n, 0, 0};
    if (e->c.text.write)
        e->c.text.write(e, &b);
    return (int)count;
}

int snd_info_register(struct snd_info_entry *entry)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    // A null or already registered entry is refused before the countdown is touched.
    if (!entry || entry->p)
        return -EINVAL;
    if (info_register_fail_nth > 0 && --info_register_fail_nth == 0)
        return -ENOMEM;
    proc_dir_entry *dir;
    if (entry->parent) {
        // A child goes under its parent's node, so the parent must be registered first; otherwise
        // dir is null and the call gives -ENOMEM.
        dir = entry->parent->p;
    } else {
        // A top-level entry goes under /proc/asound/cardN, where N is the card's number; both
        // directories are made on first use.
        Node *asound = child(&proc_root, "asound");
        if (!asound)
            asound = make_entry("asound", S_IFDIR | 0555, &proc_root);
        std::string card = "card" + std::to_string(entry->card->number);
        Node *c = asound ? child(asound, card) : nullptr;
        if (asound && !c)
            c = make_entry(card.c_str(), S_IFDIR | 0555, asound);
        dir = c ? &c->e : nullptr;
    }
    if (!dir)
        return -ENOMEM;
    // A name already present in the directory also gives -ENOMEM.
    Node *n = make_entry(entry->name, entry->mode, node_of(dir));
    if (!n)
        return -ENOMEM;
    // Directory entries get no handlers, and reads of them through the shim give -EISDIR.
    if (!n->dir) {
        n->e.read_proc = info_read;
        n->e.write_proc = info_write;
        n->e.data = entry;
    }
    entry->p = &n->e;
    return 0;
}

int snd_info_unregister(struct snd_info_entry *entry)
{
    if (!entry)
        return -EINVAL;
    {
        std::lock_guard<std::recursive_mutex> g(shim_lock);
        if (entry->p) {
            Node *n = node_of(entry->p);
            // Removes the node and its subtree from /proc; the entry is freed afterwards whether
            // or not it was registered.
            unlink_entry(node_of(n->e.parent), n);
        }
    }
    snd_info_free_entry(entry);
    return 0;
}

int snd_info_get_line(struct snd_info_buffer *buffer, char *line, int len)
{
    // Returns 1 when nothing is left to read and 0 with a line otherwise. The whole line up to its
    // newline is consumed, but only len - 1 characters are kept: "abcdef\nx" with len 4 gives
    // "abc" and leaves curr at 'x'.
    if (len <= 0 || buffer->stop || buffer->error || buffer->curr >= buffer->len)
        return 1;
    int n = 0;
    while (buffer->curr < buffer->len) {
        char c = buffer->buffer[buffer->curr++];
        if (c == '\n')
            break;
        if (n < len - 1)
            line[n++] = c;
    }
    line[n] = '\0';
    return 0;
}

int snd_iprintf(struct snd_info_buffer *buffer, const char *fmt, ...)
{
    // Writes nothing once stop or error is set or only the terminator's byte is left.
    if (buffer->stop || buffer->error || buffer->len + 1 >= buffer->size)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buffer->buffer + buffer->len, buffer->size - buffer->len, fmt, ap);
    va_end(ap);
    if (n < 0)
        return 0;
    // Output that does not fit is cut and stop is set. With size 10 and len 6, "hello" gives
    // vsnprintf 5 against room for 4, so 3 characters are kept, len becomes 9 and later calls
    // write nothing.
    if ((unsigned)n >= buffer->size - buffer->len) {
        n = (int)(buffer->size - buffer->len - 1);
        buffer->stop = 1;
    }
    buffer->len += (unsigned)n;
    buffer->curr = buffer->len;
    return n;
}

void do_gettimeofday(struct timeval *tv)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    // A fixed time set by the test, with microseconds always 0.
    tv->tv_sec = time_of_day;
    tv->tv_usec = 0;
}

void mdelay(unsigned long msecs)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    // No real wait: the virtual clock advances, and the delay closes the trace segment under a
    // label such as "5ms".
    advance(msecs * 1000000ull);
    trace_wait(std::to_string(msecs) + "ms");
}

void udelay(unsigned long usecs)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    advance(usecs * 1000ull);
    trace_wait(std::to_string(usecs) + "us");
}

void ndelay(unsigned long nsecs)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    advance(nsecs);
    trace_wait(std::to_string(nsecs) + "ns");
}

void msleep(unsigned int msecs)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    advance(msecs * 1000000ull);
    // The "sleep" prefix tells msleep apart from mdelay in the trace.
    trace_wait("sleep" + std::to_string(msecs) + "ms");
}

// Does nothing, since schedule_timeout below never blocks.
void set_current_state(int) {}

signed long schedule_timeout(signed long timeout)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    // A positive timeout is taken as fully elapsed at once, and its ticks join the open segment
    // instead of closing it. A poll of four transfers with three one-tick waits therefore reads
    // "x4/t3". The return value is always 0.
    if (timeout > 0) {
        advance((unsigned long long)timeout * (1000000000ull / HZ));
        seg_ticks += (unsigned long)timeout;
    }
    return 0;
}

void smp_mb(void)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void smp_rmb(void)
{
    std::atomic_thread_fence(std::memory_order_acquire);
}

void smp_wmb(void)
{
    // The fence comes first; the hook is then called after shim_lock is released.
    std::atomic_thread_fence(std::memory_order_release);
    kshim_barrier_hook hook;
    void *ctx;
    {
        std::lock_guard<std::recursive_mutex> g(shim_lock);
        hook = wmb_hook;
        ctx = wmb_hook_ctx;
    }
    if (hook)
        hook(ctx);
}

void sema_init(struct semaphore *sem, int val)
{
    std::lock_guard<std::mutex> g(sem_lock);
    sem->count = val;
}

void down(struct semaphore *sem)
{
    std::unique_lock<std::mutex> g(sem_lock);
    // Blocks until this semaphore's count is positive; the predicate covers wakeups caused by
    // another semaphore's up.
    sem_wake.wait(g, [sem] { return sem->count > 0; });
    sem->count--;
}

int down_interruptible(struct semaphore *sem)
{
    // Never interrupted, so it always returns 0.
    down(sem);
    return 0;
}

int down_trylock(struct semaphore *sem)
{
    std::lock_guard<std::mutex> g(sem_lock);
    // Returns 1 when the semaphore was not taken and 0 when it was.
    if (sem->count <= 0)
        return 1;
    sem->count--;
    return 0;
}

void up(struct semaphore *sem)
{
    {
        std::lock_guard<std::mutex> g(sem_lock);
        sem->count++;
    }
    // Notified after the lock is dropped; every waiter wakes because all share one condition.
    sem_wake.notify_all();
}

void spin_lock_init(spinlock_t *lock)
{
    __atomic_store_n(&lock->lock, 0, __ATOMIC_RELEASE);
}

void spin_lock(spinlock_t *lock)
{
    spin_acquire(lock);
}

void spin_unlock(spinlock_t *lock)
{
    __atomic_store_n(&lock->lock, 0, __ATOMIC_RELEASE);
}

unsigned long kshim_spin_lock_irqsave(spinlock_t *lock)
{
    // No interrupt state is kept: the returned flags are 0, and spin_unlock_irqrestore ignores
    // them.
    spin_acquire(lock);
    return 0;
}

void spin_unlock_irqrestore(spinlock_t *lock, unsigned long)
{
    spin_unlock(lock);
}

/* ---- modules ---- */

void kshim_param_register(const char *name, enum kshim_param_type type, void *var,
                          unsigned int perm)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    // Recorded only while kshim_insmod has a module in dlopen; calls at other times are dropped.
    if (loading)
        loading->params.push_back({name, type, var, perm});
}

void kshim_param_describe(const char *name, const char *text)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    if (loading)
        loading->descs[name] = text;
}

void kshim_modinfo(const char *tag, const char *value)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    if (loading)
        loading->info[tag] = value;
}

int try_module_get(struct module *mod)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    // A null module counts as always available; a module being unloaded refuses new references.
    if (!mod)
        return 1;
    if (mod->state == MODULE_STATE_GOING)
        return 0;
    mod->refcount++;
    return 1;
}

void module_put(struct module *mod)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    // The count never goes below zero.
    if (mod && mod->refcount > 0)
        mod->refcount--;
}

int module_refcount(struct module *mod)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    return mod ? mod->refcount : 0;
}

/* ---- /proc ---- */

struct proc_dir_entry *create_proc_entry(const char *name, mode_t mode,
                                         struct proc_dir_entry *parent)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    // A null parent means /proc itself; the name rules of make_entry apply.
    Node *n = make_entry(name, mode, parent ? node_of(parent) : &proc_root);
    return n ? &n->e : nullptr;
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
    return create_proc_entry(name, S_IFDIR | 0555, parent);
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    Node *dir = parent ? node_of(parent) : &proc_root;
    // Finds the entry by name under parent; an unknown name is ignored without a warning.
    Node *n = name ? child(dir, name) : nullptr;
    if (n)
        unlink_entry(dir, n);
}

/* ---- platform I2C driver ---- */

int DORV_i2c_xfer(struct i2c_msg *msgs, int num, int bus_arg)
{
    // The call is counted and its bus_arg recorded before the arguments are checked, so rejected
    // calls show in the counters too. shim_lock stays held through the handler or the bus, so
    // transfers run one at a time.
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    i2c_calls++;
    seg_xfers++;
    if (bus_arg >= 0 && bus_arg < 64)
        i2c_bus_args |= 1ull << bus_arg;
    if (!msgs || num <= 0)
        return -EINVAL;
    if (i2c_handler)
        return i2c_handler(msgs, num, bus_arg, i2c_handler_ctx);
    return bus_transfer(msgs, num, bus_arg);
}

/* ---- chip platform ---- */

unsigned int ft_get_version(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    return chip_version;
}

unsigned int ft_get_ahb_clk(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    return ahb_clk;
}

/* ---- capture driver (fcap_common) ---- */

unsigned int fcap_drv_get_input_API_ver(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    return fcap_api_version;
}

int fcap_input_register(struct vcap_input_desc *desc)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    if (fcap_register_err)
        return fcap_register_err;
    if (!desc)
        return -EINVAL;
    fcap_inputs.push_back(desc);
    return 0;
}

int fcap_input_unregister(struct vcap_input_desc *desc)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    auto it = std::find(fcap_inputs.begin(), fcap_inputs.end(), desc);
    if (it == fcap_inputs.end())
        return -EINVAL;
    if (fcap_unregister_hook)
        fcap_unregister_hook(desc, fcap_unregister_ctx);
    // The iterator found before the hook is used after it, so the hook must not add to or remove
    // from fcap_inputs.
    fcap_inputs.erase(it);
    return 0;
}

struct proc_dir_entry *fcap_create_proc_entry(const char *name, mode_t mode,
                                              struct proc_dir_entry *parent)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    if (fcap_proc_fail_nth > 0 && --fcap_proc_fail_nth == 0)
        return nullptr;
    // A null parent means /proc/fcap, made on first use.
    Node *dir = parent ? node_of(parent) : fcap_dir();
    Node *n = dir ? make_entry(name, mode, dir) : nullptr;
    return n ? &n->e : nullptr;
}

void fcap_remove_proc_entry(struct proc_dir_entry *parent, struct proc_dir_entry *entry)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    Node *dir = parent ? node_of(parent) : fcap_dir();
    if (!dir || !entry)
        return;
    // Only a direct child of dir is removed; otherwise a warning names the entry.
    for (proc_dir_entry *c = dir->e.subdir; c; c = c->next)
        if (c == entry) {
            unlink_entry(dir, node_of(entry));
            return;
        }
    klog += std::string("<4>fcap_remove_proc_entry: no entry ") + entry->name + "\n";
}

/* ======================= test side ======================= */

int kshim_insmod(const char *path, const char *args, kshim_module **out)
{
    // Loads in order: dlopen with loading set, so the module's constructors register parameters
    // and modinfo into m; then look up init_module and __this_module; apply args; run init. Any
    // failure unloads and frees m and leaves *out null.
    if (out)
        *out = nullptr;
    kshim_module *m = new kshim_module;
    m->path = path ? path : "";
    {
        std::lock_guard<std::recursive_mutex> g(shim_lock);
        loading = m;
        // shim_lock is held through dlopen, so only one module loads at a time; RTLD_LOCAL keeps
        // its symbols out of the global namespace.
        m->handle = dlopen(m->path.c_str(), RTLD_NOW | RTLD_LOCAL);
        loading = nullptr;
    }
    if (!m->handle) {
        printk("<3>insmod: %s\n", dlerror());
        delete m;
        return -ENOEXEC;
    }
    auto init = (int (*)(void))dlsym(m->handle, "init_module");
    m->exit_fn = (void (*)(void))dlsym(m->handle, "cleanup_module");
    m->mod = (module *)dlsym(m->handle, "__this_module");
    if (!init || !m->mod) {
        printk("<3>insmod: %s has no init_module\n", m->path.c_str());
        dlclose(m->handle);
        delete m;
        return -ENOEXEC;
    }
    int r = apply_args(m, args);
    if (r == 0) {
        const char *base = strrchr(m->path.c_str(), '/');
        // The module's name is the file name after the last '/'.
        snprintf(m->mod->name, sizeof m->mod->name, "%s", base ? base + 1 : m->path.c_str());
        m->mod->state = MODULE_STATE_COMING;
        r = init();
        // The state turns LIVE even when init fails; in that case the module is unloaded below.
        m->mod->state = MODULE_STATE_LIVE;
    }
    if (r != 0) {
        dlclose(m->handle);
        delete m;
        return r;
    }
    if (out)
        *out = m;
    return 0;
}

int kshim_rmmod(kshim_module *m)
{
    if (!m)
        return -EINVAL;
    {
        std::lock_guard<std::recursive_mutex> g(shim_lock);
        // A module with references is not unloaded. GOING is set under the lock, so try_module_get
        // refuses new references while cleanup_module runs.
        if (m->mod->refcount > 0)
            return -EBUSY;
        m->mod->state = MODULE_STATE_GOING;
    }
    // cleanup_module runs without shim_lock held.
    if (m->exit_fn)
        m->exit_fn();
    dlclose(m->handle);
    delete m;
    return 0;
}

const char *kshim_modinfo_get(kshim_module *m, const char *tag)
{
    auto it = m->info.find(tag);
    return it == m->info.end() ? nullptr : it->second.c_str();
}

const char *kshim_param_value(kshim_module *m, const char *name, char *buf, size_t cap)
{
    Param *p = find_param(m, name);
    // An unknown name or a zero capacity gives null; otherwise the value is formatted into buf and
    // cut to cap.
    if (!p || !cap)
        return nullptr;
    switch (p->type) {
    case KSHIM_PARAM_int:
    // bool parameters are stored as int, so they print as 0 or 1.
    case KSHIM_PARAM_bool:
        snprintf(buf, cap, "%d", *(int *)p->var);
        break;
    case KSHIM_PARAM_uint:
        snprintf(buf, cap, "%u", *(unsigned int *)p->var);
        break;
    case KSHIM_PARAM_short:
        snprintf(buf, cap, "%d", *(short *)p->var);
        break;
    case KSHIM_PARAM_ushort:
        snprintf(buf, cap, "%u", *(unsigned short *)p->var);
        break;
    case KSHIM_PARAM_long:
        snprintf(buf, cap, "%ld", *(long *)p->var);
        break;
    case KSHIM_PARAM_ulong:
        snprintf(buf, cap, "%lu", *(unsigned long *)p->var);
        break;
    case KSHIM_PARAM_charp:
        snprintf(buf, cap, "%s", *(char **)p->var ? *(char **)p->var : "(null)");
        break;
    }
    return buf;
}

const char *kshim_param_text(kshim_module *m, const char *name)
{
    auto it = m->descs.find(name);
    return it == m->descs.end() ? nullptr : it->second.c_str();
}

int kshim_param_perm(kshim_module *m, const char *name)
{
    Param *p = find_param(m, name);
    return p ? (int)p->perm : -1;
}

int kshim_module_refs(kshim_module *m)
{
    return module_refcount(m->mod);
}

void *kshim_module_symbol(kshim_module *m, const char *name)
{
    return m ? dlsym(m->handle, name) : nullptr;
}

void kshim_reset(void)
{
    // Clears logs, counters, hooks and injected failures and restores the defaults. Left as they
    // are: clock_ns and jiffies, the /proc tree, registered irqs, misc devices, fcap inputs, the
    // kmalloc and fmem records, fmem_next_phys and the probed SSP port.
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    klog.clear();
    trace_done.clear();
    seg_xfers = seg_ticks = 0;
    i2c_calls = 0;
    i2c_bus_args = 0;
    i2c_handler = nullptr;
    i2c_handler_ctx = nullptr;
    if (i2c_fd >= 0)
        dev_close(i2c_fd);
    i2c_fd = -1;
    fcap_api_version = FCAP_INPUT_API_VERSION;
    fcap_register_err = 0;
    fcap_proc_fail_nth = 0;
    fcap_unregister_hook = nullptr;
    fcap_unregister_ctx = nullptr;
    wmb_hook = nullptr;
    wmb_hook_ctx = nullptr;
    chip_version = 4;
    ahb_clk = 100000000;
    kmalloc_failures = 0;
    copy_failures = 0;
    copy_to_failures = 0;
    misc_register_err = 0;
    mmio.clear();
    mmio_log.clear();
    time_of_day = 0;
    request_irq_err = 0;
    gpio_value = gpio_then = 0xFFFFFFFFu;
    gpio_switch_after = gpio_read_count = 0;
    gpio_log.clear();
    kill_log.clear();
    mmio_hook = nullptr;
    mmio_hook_ctx = nullptr;
    mmio_read_count.clear();
    iomem_blocks.clear();
    fmem_failures = 0;
    fmem_last_size = 0;
    fmem_last_prot = 0;
    // The first-level entries are zeroed before the tables they point into are destroyed.
    std::fill(user_pgd.begin(), user_pgd.end(), 0);
    user_ptes.clear();
    ssp_probe_err = 0;
    card_register_err = 0;
    info_register_fail_nth = 0;
    ssp_hw_arg = 0;
}

const char *kshim_log(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    // Points into klog and is valid until the log next changes.
    return klog.c_str();
}

void kshim_log_clear(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    klog.clear();
}

unsigned long long kshim_now_us(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    // Whole microseconds, rounded down.
    return clock_ns / 1000;
}

const char *kshim_trace(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    // The open segment is closed first, so pending counts show. Transfers after this call start a
    // new segment, giving "x2 x1" rather than "x3".
    flush_segment();
    return trace_done.c_str();
}

void kshim_trace_clear(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    trace_done.clear();
    seg_xfers = seg_ticks = 0;
}

void kshim_i2c_set_handler(kshim_i2c_handler handler, void *ctx)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    i2c_handler = handler;
    i2c_handler_ctx = ctx;
}

unsigned long kshim_i2c_calls(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    return i2c_calls;
}

unsigned long long kshim_i2c_bus_args(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    return i2c_bus_args;
}

void kshim_fcap_set_api_version(unsigned int version)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    fcap_api_version = version;
}

void kshim_fcap_fail_register(int err)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    fcap_register_err = err;
}

void kshim_fcap_fail_proc_create(int nth)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    fcap_proc_fail_nth = nth;
}

struct vcap_input_desc *kshim_fcap_input(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    return fcap_inputs.empty() ? nullptr : fcap_inputs.back();
}

void kshim_fcap_on_unregister(kshim_fcap_hook hook, void *ctx)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    fcap_unregister_hook = hook;
    fcap_unregister_ctx = ctx;
}

void kshim_on_wmb(kshim_barrier_hook hook, void *ctx)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    wmb_hook = hook;
    wmb_hook_ctx = ctx;
}

void kshim_set_chip_version(unsigned int version)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    chip_version = version;
}

void kshim_set_ahb_clk(unsigned int hz)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    ahb_clk = hz;
}

void kshim_kmalloc_fail(int n)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    kmalloc_failures = n;
}

void kshim_copy_from_user_fail(int n)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    copy_failures = n;
}

void kshim_copy_to_user_fail(int n)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    copy_to_failures = n;
}

struct miscdevice *kshim_misc_find(int minor)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    // The first registered device with that minor, or null.
    for (miscdevice *m : misc_devices)
        if (m->minor == minor)
            return m;
    return nullptr;
}

void kshim_misc_fail_register(int err)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    misc_register_err = err;
}

const char *kshim_mmio_trace(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    return mmio_log.c_str();
}

void kshim_mmio_clear(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    mmio_log.clear();
}

unsigned int kshim_mmio_get(unsigned long addr)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    auto it = mmio.find(addr);
    return it == mmio.end() ? 0 : it->second;
}

int kshim_raise_irq(unsigned int irq)
{
    IrqLine line;
    {
        std::lock_guard<std::recursive_mutex> g(shim_lock);
        auto it = irqs.find(irq);
        if (it == irqs.end())
            return -1;
        line = it->second;
    }
    // Called without shim_lock, so the handler may free its own line or request another.
    return line.handler((int)irq, line.dev_id, nullptr);
}

unsigned long kshim_irq_flags(unsigned int irq)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    auto it = irqs.find(irq);
    return it == irqs.end() ? 0 : it->second.flags;
}

const char *kshim_irq_name(unsigned int irq)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    auto it = irqs.find(irq);
    return it == irqs.end() ? nullptr : it->second.name.c_str();
}

void kshim_fail_request_irq(int err)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    request_irq_err = err;
}

void kshim_gpio_set_input(unsigned int value, unsigned long reads, unsigned int then)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    gpio_value = value;
    gpio_switch_after = reads;
    gpio_then = then;
    // Example: (0x1, 2, 0x0) gives 0x1 on the first two reads and 0x0 from the third read on; a
    // reads value of 0 never switches.
    gpio_read_count = 0;
}

unsigned long kshim_gpio_reads(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    return gpio_read_count;
}

const char *kshim_gpio_trace(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    return gpio_log.c_str();
}

void kshim_gpio_clear(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    gpio_log.clear();
}

void kshim_mmio_set_read_hook(kshim_mmio_hook hook, void *ctx)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    mmio_hook = hook;
    mmio_hook_ctx = ctx;
}

unsigned long kshim_mmio_reads(unsigned long addr)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    auto it = mmio_read_count.find(addr);
    return it == mmio_read_count.end() ? 0 : it->second;
}

const unsigned char *kshim_iomem_block(unsigned long addr, size_t *len)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    auto it = iomem_blocks.find(addr);
    if (it == iomem_blocks.end())
        return nullptr;
    if (len)
        *len = it->second.size();
    return it->second.data();
}

void kshim_fmem_fail(int n)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    fmem_failures = n;
}

size_t kshim_fmem_last_size(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    return fmem_last_size;
}

unsigned long kshim_fmem_last_prot(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    return fmem_last_prot;
}

size_t kshim_fmem_outstanding(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    // Sums the requested sizes, not the page-rounded ones.
    size_t n = 0;
    for (auto &b : fmem_blocks)
        n += b.second;
    return n;
}

size_t kshim_kmalloc_outstanding(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    size_t n = 0;
    for (auto &b : kmalloc_blocks)
        n += b.second;
    return n;
}

void kshim_map_user_page(unsigned long va, unsigned long pa)
{
    // Sets the entry for va to pa's page frame with L_PTE_PRESENT. The second-level table is made
    // on first use with PTRS_PER_PTE zero entries, and the first-level slot is pointed at it;
    // mapping va again overwrites its entry.
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    // Masked to 4096 slots, the size of user_pgd.
    unsigned long dir = (va >> PGDIR_SHIFT) & 4095;
    std::vector<pte_t> &table = user_ptes[dir];
    if (table.empty())
        table.assign(PTRS_PER_PTE, 0);
    table[(va >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)] = (pa & PAGE_MASK) | L_PTE_PRESENT;
    // The table vector is never resized once filled, so the address stored here stays valid until
    // kshim_reset.
    user_pgd[dir] = (pgd_t)table.data();
}

struct ftssp010_port *kshim_ssp_port(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    return ssp_port;
}

unsigned long kshim_ssp_hw_init_arg(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    return ssp_hw_arg;
}

void kshim_ssp_fail_probe(int err)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    ssp_probe_err = err;
}

void kshim_snd_fail_card_register(int err)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    card_register_err = err;
}

void kshim_snd_fail_info_register(int nth)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    info_register_fail_nth = nth;
}

const char *kshim_kill_trace(void)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    return kill_log.c_str();
}

void kshim_set_time_of_day(long sec)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    time_of_day = sec;
}

int kshim_proc_exists(const char *path)
{
    std::lock_guard<std::recursive_mutex> g(shim_lock);
    // Directories count as existing too.
    return lookup(path) != nullptr;
}

ssize_t kshim_proc_read(const char *path, char *buf, size_t cap, off_t off)
{
    proc_dir_entry e{};
    {
        std::lock_guard<std::recursive_mutex> g(shim_lock);
        Node *n = lookup(path);
        if (!n)
            return -ENOENT;
        if (n->dir)
            return -EISDIR;
        // The entry is copied so the handler can run after the lock is dropped. off is a local
        // copy, so the caller's offset does not move.
        e = n->e;
    }
    /* The handler runs without the shim's lock: it may program the bus. */
    return proc_file_read(&e, buf, cap, &off);
}

ssize_t kshim_proc_write(const char *path, const void *buf, size_t len)
{
    proc_dir_entry e{};
    {
        std::lock_guard<std::recursive_mutex> g(shim_lock);
        Node *n = lookup(path);
        if (!n)
            return -ENOENT;
        if (n->dir)
            return -EISDIR;
        e = n->e;
    }
    if (!e.write_proc)
        return -EIO;
    file f{};
    // The handler sees a zeroed file, and its result is returned as is.
    return e.write_proc(&f, (const char *)buf, len, e.data);
}

} // extern "C"
