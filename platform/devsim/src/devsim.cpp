/*
 * Routes device calls either to the real system calls or to a registered simulator whose path
 * prefix matches the opened path. dev_open gives each simulated device a memfd descriptor and
 * records the simulator's ops and a zeroed private block under that descriptor number. Later calls
 * look the descriptor up and dispatch to the ops, falling back to the system call for descriptors
 * not in the table. Addresses returned by a simulator's mmap are remembered so dev_munmap can
 * reach the owning simulator. Helpers give simulators a state directory, key=value settings, a log
 * file kept open between lines, and fault injection driven by counter files under /sim/faults.
 */
#include <devsim/devsim.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>

namespace
{

// What a simulated descriptor dispatches to; priv is allocated by dev_open and freed by dev_close
// after ops->close.
struct OpenDevice {
    const DevSimOps *ops;
    void *priv;
};

std::mutex table_lock; /* guards sims, open_devs, mappings */
// A function-local static is constructed on first use, so devsim_register works even when called
// from another file's static initializer.
std::vector<const DevSimOps *> &sims()
{
    static std::vector<const DevSimOps *> v;
    return v;
}
std::map<int, OpenDevice> open_devs;
std::map<void *, int> mappings; /* address -> descriptor, for munmap callbacks */

// Camera builds never simulate; elsewhere simulators are on unless CAM_DEVSIM is exactly "off", so
// an unset or any other value enables them.
bool simulators_enabled()
{
#ifdef CAM_ON_CAMERA
    return false;
#else
    const char *e = getenv("CAM_DEVSIM");
    return !(e && !strcmp(e, "off"));
#endif
}

const DevSimOps *find_sim(const char *path)
{
    // Newest registration is searched first, so it wins over an earlier one with an overlapping
    // prefix; matching is a plain prefix test, so "/dev/video" also claims "/dev/video10". The
    // caller holds table_lock.
    for (auto it = sims().rbegin(); it != sims().rend(); ++it)
        if (!strncmp(path, (*it)->prefix, strlen((*it)->prefix)))
            return *it;
    return nullptr;
}

// Copies the entry out under the lock, so callers invoke simulator callbacks without holding
// table_lock and a callback can re-enter these functions without deadlocking the non-recursive
// mutex.
bool lookup(int fd, OpenDevice &out)
{
    std::lock_guard<std::mutex> g(table_lock);
    auto it = open_devs.find(fd);
    if (it == open_devs.end())
        return false;
    out = it->second;
    return true;
}

} // namespace

extern "C" void devsim_register(const DevSimOps *ops)
{
    std::lock_guard<std::mutex> g(table_lock);
    sims().push_back(ops);
}

extern "C" const DevSimOps *devsim_claimant(const char *path)
{
    if (!path)
        return nullptr;
    std::lock_guard<std::mutex> g(table_lock);
    return find_sim(path);
}

extern "C" int dev_open(const char *path, int flags)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const DevSimOps *ops = nullptr;
    if (simulators_enabled()) {
        std::lock_guard<std::mutex> g(table_lock);
        ops = find_sim(path);
    }
    if (!ops)
        return open(cam_path(path).c_str(), flags | O_CLOEXEC, 0666);

    // At least one byte, so a zero priv_size still gives the open callback a non-null block.
    void *priv = calloc(1, ops->priv_size ? ops->priv_size : 1);
    if (!priv) {
        errno = ENOMEM;
        return -1;
    }
    if (ops->open(priv, path, flags) < 0) {
        int e = errno;
        free(priv);
        // ENODEV when the callback failed without setting errno.
        errno = e ? e : ENODEV;
        return -1;
    }
    // The memfd is a real kernel descriptor, so its number cannot collide with other open files
    // and the plain close() in dev_close works; its number is the table key.
    int fd = memfd_create(ops->name, MFD_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        ops->close(priv);
        free(priv);
        errno = e;
        return -1;
    }
    // Inserted only after every step succeeded, so other threads never find a half-opened device.
    std::lock_guard<std::mutex> g(table_lock);
    open_devs[fd] = {ops, priv};
    return fd;
}

extern "C" int dev_ioctl(int fd, unsigned long request, void *arg)
{
    OpenDevice d;
    if (!lookup(fd, d)) {
#ifndef CAM_ON_CAMERA
        /* 0x707 is the vendor I2C transfer here but I2C_RDWR to a host's
         * i2c-dev, with another record: only the bus simulator serves it. */
        if (request == 0x707) {
            errno = ENOTTY;
            return -1;
        }
#endif
        return ioctl(fd, request, arg);
    }
    // Matches the real ioctl's answer for an unsupported request.
    if (!d.ops->ioctl) {
        errno = ENOTTY;
        return -1;
    }
    return d.ops->ioctl(d.priv, request, arg);
}

extern "C" void *dev_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    OpenDevice d;
    if (!lookup(fd, d))
        return mmap(addr, length, prot, flags, fd, offset);
    if (!d.ops->mmap) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    // The simulator chooses the address; addr and flags are not passed to it.
    void *p = d.ops->mmap(d.priv, length, prot, offset);
    if (p != MAP_FAILED) {
        std::lock_guard<std::mutex> g(table_lock);
        mappings[p] = fd;
    }
    return p;
}

extern "C" int dev_munmap(void *addr, size_t length)
{
    int fd = -1;
    {
        std::lock_guard<std::mutex> g(table_lock);
        auto it = mappings.find(addr);
        if (it != mappings.end()) {
            fd = it->second;
            mappings.erase(it);
        }
    }
    OpenDevice d;
    // The descriptor may have been closed since the mapping was made; dev_close already dropped
    // its mappings, so this normally finds it open.
    if (fd >= 0 && lookup(fd, d)) {
        if (d.ops->munmap)
            return d.ops->munmap(d.priv, addr, length);
        return 0; /* the simulator owns the memory and frees it at close */
    }
    // Also reached for an address inside a simulator mapping that is not its exact start.
    return munmap(addr, length);
}

extern "C" ssize_t dev_read(int fd, void *buf, size_t n)
{
    OpenDevice d;
    if (!lookup(fd, d))
        return read(fd, buf, n);
    // A simulator without a read or write callback rejects the call with EINVAL.
    if (!d.ops->read) {
        errno = EINVAL;
        return -1;
    }
    return d.ops->read(d.priv, buf, n);
}

extern "C" ssize_t dev_write(int fd, const void *buf, size_t n)
{
    OpenDevice d;
    if (!lookup(fd, d))
        return write(fd, buf, n);
    if (!d.ops->write) {
        errno = EINVAL;
        return -1;
    }
    return d.ops->write(d.priv, buf, n);
}

// Removes the entry and its mappings under the lock, runs ops->close and frees priv outside it,
// then closes the descriptor either way. Later munmap of a dropped address goes to the system
// munmap.
extern "C" int dev_close(int fd)
{
    OpenDevice d;
    bool sim;
    {
        std::lock_guard<std::mutex> g(table_lock);
        auto it = open_devs.find(fd);
        sim = it != open_devs.end();
        if (sim) {
            d = it->second;
            open_devs.erase(it);
            for (auto m = mappings.begin(); m != mappings.end();)
                m = m->second == fd ? mappings.erase(m) : std::next(m);
        }
    }
    if (sim) {
        d.ops->close(d.priv);
        free(d.priv);
    }
    return close(fd);
}

// Both mkdir results are ignored, so existing directories are fine. Returns -1 when out cannot
// hold the path and its terminator: a 20-character path needs cap of at least 21.
extern "C" int devsim_state_dir(const char *name, char *out, size_t cap)
{
    std::string dir = cam_path("/sim");
    mkdir(dir.c_str(), 0755);
    dir += "/";
    dir += name;
    mkdir(dir.c_str(), 0755);
    if (dir.size() + 1 > cap)
        return -1;
    memcpy(out, dir.c_str(), dir.size() + 1);
    return 0;
}

// Splits each line at its first '='; lines without one are skipped. Key and value point into a
// reused buffer and are valid only during the callback. A line over 599 characters is read in
// pieces, each treated as a line. Returns -1 only when the file cannot be opened.
extern "C" int devsim_settings_read(const char *path,
                                    void (*each)(const char *key, const char *value, void *ctx),
                                    void *ctx)
{
    FILE *f = fopen(path, "re");
    if (!f)
        return -1;
    char line[600];
    while (fgets(line, sizeof line, f)) {
        // Strips CR too, so files with CRLF endings parse the same.
        line[strcspn(line, "\r\n")] = 0;
        char *eq = strchr(line, '=');
        if (!eq)
            continue;
        *eq = 0;
        each(line, eq + 1, ctx);
    }
    fclose(f);
    return 0;
}

// "/dev/video3" with prefix "/dev/video" yields 3 if cam_parse_int accepts it within lo..hi; a
// differing prefix or no parsed value yields -1.
extern "C" int devsim_device_number(const char *path, const char *prefix, int lo, int hi)
{
    size_t n = strlen(prefix);
    if (strncmp(path, prefix, n))
        return -1;
    return (int)cam_parse_int(path + n, lo, hi).value_or(-1);
}

// Parses over the full range and then clamps, so out-of-range values saturate: with lo 0 and hi
// 100, "250" sets 100. An unparseable value leaves field unchanged.
extern "C" void devsim_setting_int(const char *value, int lo, int hi, int *field)
{
    if (auto n = cam_parse_int(value, LLONG_MIN, LLONG_MAX))
        *field = (int)std::clamp<long long>(*n, lo, hi);
}

namespace
{

/* How often a kept log is checked for having been removed or replaced, and
 * how often a per-frame fault file is looked for. */
constexpr int64_t RECHECK_MS = 1000;
/* Logs kept open at once; a process that has run in several roots (a test
 * binary) closes the least recently written. */
constexpr size_t OPEN_LOGS_MAX = 8;

// dev and ino identify the opened file so a replacement at the same path is noticed; used_ms
// orders eviction.
struct OpenLog {
    FILE *f = nullptr;
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t checked_ms = 0;
    int64_t used_ms = 0;
};

std::mutex log_lock; /* guards open_logs */
std::map<std::string, OpenLog> open_logs;

void log_close(OpenLog &l)
{
    if (l.f)
        fclose(l.f);
    l.f = nullptr;
}

/* The open log for file: kept open between lines, opened again when it
 * was removed or replaced (looked at no more than once a second). */
FILE *log_file(const std::string &dir, const std::string &file, int64_t now)
{
    OpenLog &l = open_logs[file];
    if (l.f && now - l.checked_ms >= RECHECK_MS) {
        l.checked_ms = now;
        struct stat st;
        // A failed stat (file removed) or a different device or inode (file replaced) closes the
        // stream, so the next open creates or follows the file now at that path.
        if (stat(file.c_str(), &st) != 0 || st.st_dev != l.dev || st.st_ino != l.ino)
            log_close(l);
    }
    if (!l.f) {
        // The size already includes the entry for file, so this evicts the least recently written
        // other entry, leaving at most OPEN_LOGS_MAX entries.
        if (open_logs.size() > OPEN_LOGS_MAX) {
            auto oldest = open_logs.end();
            for (auto it = open_logs.begin(); it != open_logs.end(); ++it)
                if (it->first != file &&
                    (oldest == open_logs.end() || it->second.used_ms < oldest->second.used_ms))
                    oldest = it;
            if (oldest != open_logs.end()) {
                log_close(oldest->second);
                open_logs.erase(oldest);
            }
        }
        OpenLog &fresh = open_logs[file];
        mkdir(dir.c_str(), 0755);
        fresh.f = fopen(file.c_str(), "ae");
        // The entry stays with a null stream and opening is tried again on the next line.
        if (!fresh.f)
            return nullptr;
        struct stat st;
        if (fstat(fileno(fresh.f), &st) == 0) {
            fresh.dev = st.st_dev;
            fresh.ino = st.st_ino;
        }
        fresh.checked_ms = now;
        fresh.used_ms = now;
        return fresh.f;
    }
    l.used_ms = now;
    return l.f;
}

// The last reading of a fault file by devsim_fault_poll, reused until RECHECK_MS has passed.
struct FaultLook {
    int64_t checked_ms = 0;
    bool looked = false;
    bool armed = false;
    long count = -1; /* -1: fires every time */
};

std::mutex fault_lock; /* guards the fault files and fault_looks */
std::map<std::string, FaultLook> fault_looks;

/* Reads an armed fault's count: -1 (every time) for an empty or
 * non-numeric file. False when the file does not exist. */
bool fault_read(const std::string &file, long *count)
{
    FILE *f = fopen(file.c_str(), "re");
    if (!f)
        return false;
    if (fscanf(f, "%ld", count) != 1)
        *count = -1;
    fclose(f);
    return true;
}

void fault_write(const std::string &file, long count)
{
    FILE *f = fopen(file.c_str(), "we");
    if (f) {
        fprintf(f, "%ld\n", count);
        fclose(f);
    }
}

} // namespace

// Formats before taking the lock; lines longer than 1023 characters are truncated.
extern "C" void devsim_log(const char *name, const char *fmt, ...)
{
    std::string dir = cam_path("/sim");
    std::string file = dir + "/" + name + ".log";
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(log_lock);
    FILE *f = log_file(dir, file, cam_mono_ms());
    if (!f)
        return;
    fprintf(f, "%s\n", line);
    fflush(f); /* whoever reads the log sees every line at once */
}

// Reads the file on every call. A file holding 2 fires and writes 1, fires and writes 0, then
// stops; a missing file or 0 never fires. fault_lock serialises the read and rewrite only within
// this process.
extern "C" int devsim_fault(const char *name, const char *fault)
{
    std::string file = cam_path("/sim/faults/") + name + "." + fault;
    std::lock_guard<std::mutex> g(fault_lock);
    long count = -1;
    if (!fault_read(file, &count) || count == 0)
        return 0;
    if (count > 0)
        fault_write(file, count - 1); /* the fault stops firing when it reaches zero */
    return 1;
}

// Rereads the file at most once per RECHECK_MS; between rereads it decrements the cached count and
// writes it back, so a file holding 3 fires three times even within one second, and a newly armed
// or changed file takes effect within RECHECK_MS.
extern "C" int devsim_fault_poll(const char *name, const char *fault)
{
    std::string file = cam_path("/sim/faults/") + name + "." + fault;
    std::lock_guard<std::mutex> g(fault_lock);
    FaultLook &l = fault_looks[file];
    int64_t now = cam_mono_ms();
    if (!l.looked || now - l.checked_ms >= RECHECK_MS) {
        l.looked = true;
        l.checked_ms = now;
        l.armed = fault_read(file, &l.count);
    }
    if (!l.armed || l.count == 0)
        return 0;
    if (l.count > 0)
        fault_write(file, --l.count);
    return 1;
}
