// procfs: the tree of /proc entries with their read and write handlers, the
// kernel's page-wise reading of a handler, and the /proc files the rest of
// the system reaches through devsim.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include <devsim/devsim.h>

#include "../host/kshim/kshim.h"
#include "../include/linux/fs.h"
#include "kshim_internal.h"

namespace kshim
{

// Guards the tree only. Handlers run on copies of their entries, without it.
std::mutex proc_lock;

namespace
{

// `/proc` itself, never freed.
Node root_node;
// Made on first use by `proc_fcap_dir`.
Node *fcap_root; /* /proc/fcap, the capture driver's directory */

void free_tree(Node *n)
{
    // Each child's `next` is saved before the child is freed, then the node itself is deleted.
    proc_dir_entry *c = n->e.subdir;
    while (c) {
        proc_dir_entry *next = c->next;
        free_tree(node_of(c));
        c = next;
    }
    delete n;
}

} // namespace

Node *proc_root()
{
    return &root_node;
}

Node *node_of(proc_dir_entry *e)
{
    // The entry pointer is reinterpreted as its `Node`, so only entries made by `proc_make` (or
    // the root) may be passed in.
    return reinterpret_cast<Node *>(e);
}

Node *proc_child(Node *dir, const std::string &name)
{
    // A linear search of the sibling list by name.
    for (proc_dir_entry *c = dir->e.subdir; c; c = c->next)
        if (node_of(c)->name == name)
            return node_of(c);
    return nullptr;
}

Node *proc_make(const char *name, mode_t mode, Node *parent)
{
    // Null, empty and slash-containing names, and names already present, are refused with null.
    if (!name || !*name || strchr(name, '/') || proc_child(parent, name))
        return nullptr;
    Node *n = new Node;
    n->name = name;
    n->dir = (mode & S_IFMT) == S_IFDIR;
    // `e.name` points into `n->name`, which therefore must not change.
    n->e.name = n->name.c_str();
    // A file given only permission bits becomes a regular file: 0644 gives `S_IFREG|0644`.
    n->e.mode = n->dir ? mode : (mode & S_IFMT) ? mode : (mode | S_IFREG);
    n->e.parent = &parent->e;
    // New entries go at the head, so siblings are listed newest first.
    n->e.next = parent->e.subdir;
    parent->e.subdir = &n->e;
    return n;
}

void proc_unlink(Node *parent, Node *n)
{
    // Walking the link pointers unlinks the entry without special-casing the list head.
    for (proc_dir_entry **pp = &parent->e.subdir; *pp; pp = &(*pp)->next)
        if (*pp == &n->e) {
            *pp = n->e.next;
            break;
        }
    // An entry that still has children is removed together with them, and a level-4 warning is
    // logged.
    if (n->e.subdir)
        log_append("<4>remove_proc_entry: " + n->name + " still has entries\n");
    free_tree(n);
}

Node *proc_fcap_dir()
{
    // Created once and cached for later calls.
    if (!fcap_root)
        fcap_root = proc_make("fcap", S_IFDIR | 0555, &root_node);
    return fcap_root;
}

} // namespace kshim

namespace
{

using kshim::Node;
using kshim::PAGE;
using kshim::proc_lock;

Node *lookup(const char *path)
{
    // The path must start with "/proc". Both "/proc" and "/proc/" give the root.
    if (!path || strncmp(path, "/proc", 5) != 0)
        return nullptr;
    Node *n = kshim::proc_root();
    std::string rest = path + 5;
    size_t i = 0;
    while (n && i < rest.size()) {
        while (i < rest.size() && rest[i] == '/')
            i++;
        size_t j = rest.find('/', i);
        if (j == std::string::npos)
            j = rest.size();
        // An empty segment, such as after a trailing slash, leaves the node unchanged.
        if (j > i)
            n = kshim::proc_child(n, rest.substr(i, j - i));
        i = j;
    }
    return n;
}

/* The kernel's proc_file_read: page-sized calls of read_proc, honouring the
 * three ways a handler may hand back its data. */
constexpr int PROC_BLOCK_SIZE = PAGE - 1024;

ssize_t proc_file_read(proc_dir_entry *e, char *buf, size_t nbytes, off_t *ppos)
{
    if (!e->read_proc)
        return -EIO;
    // One page buffer is reused for every handler call.
    std::vector<char> page(PAGE);
    ssize_t retval = 0;
    int eof = 0;
    while (nbytes > 0 && !eof) {
        // Each call asks the handler for at most `PROC_BLOCK_SIZE` bytes.
        int count = (int)std::min<size_t>(PROC_BLOCK_SIZE, nbytes);
        char *start = nullptr;
        int n = e->read_proc(page.data(), &start, *ppos, count, &eof, e->data);
        // A handler returning 0 ends the read.
        if (n == 0)
            break;
        // An error is returned only if nothing was read yet; otherwise the bytes read so far are
        // returned.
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
            // The handler filled the page from its start, so the bytes after the offset are what
            // remains. For example, 300 bytes at `*ppos` 100 leaves 200, then clipped to `count`.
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
            // The numeric value of `start` is how far the position moves, whatever the byte count:
            // `start = (char *)1` advances one step per call.
            start = page.data();
        } else {
            /* Way 2: data at start, inside the page. */
            if (n > count)
                n = count;
            // Data running past the page is an error, reported only if nothing was read yet.
            if (start + n > page.data() + PAGE) {
                if (retval == 0)
                    retval = -EIO;
                break;
            }
            step = n;
        }
        // The position advances by `step`, which in the second way can differ from the bytes
        // copied.
        memcpy(buf, start, (size_t)n);
        *ppos += step;
        nbytes -= (size_t)n;
        buf += n;
        retval += n;
    }
    return retval;
}

/* A copy of the file entry at path (its handlers and data), taken under the
 * lock so that the handlers run without it; 0 or a negative errno. */
int entry_at(const char *path, proc_dir_entry *out)
{
    // The handlers and data are copied out under the lock, so the tree can change once it is
    // released without affecting this call.
    std::lock_guard<std::mutex> g(proc_lock);
    Node *n = lookup(path);
    if (!n)
        return -ENOENT;
    if (n->dir)
        return -EISDIR;
    *out = n->e;
    return 0;
}

/* ---- /proc files reached through devsim ---- */
struct ProcOpen {
    // The path is kept, truncated to 255 characters, and looked up again on every read and write.
    char path[256];
    off_t pos;
};

// Opening only checks that a file entry exists; devsim supplies `priv` sized to `ProcOpen`.
int proc_open(void *priv, const char *path, int)
{
    proc_dir_entry e{};
    int r = entry_at(path, &e);
    if (r < 0) {
        // The devsim convention is -1 with `errno` set.
        errno = -r;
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
    // Each read resolves the path again, so an entry removed after open gives ENOENT. The position
    // advances by the bytes returned.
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
    // Writes neither use nor move the position; each one goes to the handler whole.
    ssize_t r = kshim_proc_write(((ProcOpen *)priv)->path, buf, n);
    if (r < 0) {
        errno = (int)-r;
        return -1;
    }
    return r;
}

void proc_close(void *) {}

/* The files under one prefix, served from the tree. */
constexpr DevSimOps proc_files(const char *prefix)
{
    // Files under the prefix support open, read, write and close only; `ioctl` and `mmap` are
    // absent.
    return {
        .name = "kshim_proc",
        .prefix = prefix,
        .priv_size = sizeof(ProcOpen),
        .open = proc_open,
        .ioctl = nullptr,
        .mmap = nullptr,
        .munmap = nullptr,
        .read = proc_dev_read,
        .write = proc_dev_write,
        .close = proc_close,
    };
}

// Three prefixes are served from the tree. "/proc/gpio" has no trailing slash, unlike the other
// two.
constexpr DevSimOps kshim_proc_fcap = proc_files("/proc/fcap/");
DEVSIM_REGISTER(kshim_proc_fcap)
constexpr DevSimOps kshim_proc_gpio = proc_files("/proc/gpio");
DEVSIM_REGISTER(kshim_proc_gpio)
constexpr DevSimOps kshim_proc_asound = proc_files("/proc/asound/");
DEVSIM_REGISTER(kshim_proc_asound)

} // namespace

extern "C" {

struct proc_dir_entry *create_proc_entry(const char *name, mode_t mode,
                                         struct proc_dir_entry *parent)
{
    std::lock_guard<std::mutex> g(proc_lock);
    // A null parent means `/proc` itself.
    Node *n = kshim::proc_make(name, mode, parent ? kshim::node_of(parent) : kshim::proc_root());
    return n ? &n->e : nullptr;
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
    // A directory with mode 0555.
    return create_proc_entry(name, S_IFDIR | 0555, parent);
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
    std::lock_guard<std::mutex> g(proc_lock);
    Node *dir = parent ? kshim::node_of(parent) : kshim::proc_root();
    // A null name, or one not found under the parent, does nothing.
    Node *n = name ? kshim::proc_child(dir, name) : nullptr;
    if (n)
        kshim::proc_unlink(dir, n);
}

int kshim_proc_exists(const char *path)
{
    std::lock_guard<std::mutex> g(proc_lock);
    // True for directories as well as files.
    return lookup(path) != nullptr;
}

ssize_t kshim_proc_read(const char *path, char *buf, size_t cap, off_t off)
{
    proc_dir_entry e{};
    int r = entry_at(path, &e);
    if (r < 0)
        return r;
    /* The handler runs without the lock: it may program the bus. */
    return proc_file_read(&e, buf, cap, &off);
}

ssize_t kshim_proc_write(const char *path, const void *buf, size_t len)
{
    proc_dir_entry e{};
    int r = entry_at(path, &e);
    if (r < 0)
        return r;
    if (!e.write_proc)
        return -EIO;
    // The handler gets a zeroed `file`, the whole buffer at once, and its return value is passed
    // back unchanged.
    file f{};
    return e.write_proc(&f, (const char *)buf, len, e.data);
}

} // extern "C"
