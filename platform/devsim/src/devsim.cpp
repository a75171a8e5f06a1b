#include "devsim.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cam/base.h"

namespace {

struct OpenDevice {
    const DevSimOps *ops;
    void *priv;
};

std::mutex table_lock; /* guards sims, open_devs, mappings */
std::vector<const DevSimOps *> &sims()
{
    static std::vector<const DevSimOps *> v;
    return v;
}
std::map<int, OpenDevice> open_devs;
std::map<void *, int> mappings; /* address -> descriptor, for munmap callbacks */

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
    for (auto it = sims().rbegin(); it != sims().rend(); ++it)
        if (!strncmp(path, (*it)->prefix, strlen((*it)->prefix)))
            return *it;
    return nullptr;
}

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

    void *priv = calloc(1, ops->priv_size ? ops->priv_size : 1);
    if (!priv) {
        errno = ENOMEM;
        return -1;
    }
    if (ops->open(priv, path, flags) < 0) {
        int e = errno;
        free(priv);
        errno = e ? e : ENODEV;
        return -1;
    }
    int fd = memfd_create(ops->name, MFD_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        ops->close(priv);
        free(priv);
        errno = e;
        return -1;
    }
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
    if (fd >= 0 && lookup(fd, d)) {
        if (d.ops->munmap)
            return d.ops->munmap(d.priv, addr, length);
        return 0; /* the simulator owns the memory and frees it at close */
    }
    return munmap(addr, length);
}

extern "C" ssize_t dev_read(int fd, void *buf, size_t n)
{
    OpenDevice d;
    if (!lookup(fd, d))
        return read(fd, buf, n);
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

extern "C" void devsim_log(const char *name, const char *fmt, ...)
{
    std::string dir = cam_path("/sim");
    mkdir(dir.c_str(), 0755);
    std::string file = dir + "/" + name + ".log";
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    static std::mutex log_lock;
    std::lock_guard<std::mutex> g(log_lock);
    FILE *f = fopen(file.c_str(), "a");
    if (!f)
        return;
    fprintf(f, "%s\n", line);
    fclose(f);
}

extern "C" int devsim_fault(const char *name, const char *fault)
{
    std::string file = cam_path("/sim/faults/") + name + "." + fault;
    static std::mutex fault_lock;
    std::lock_guard<std::mutex> g(fault_lock);
    FILE *f = fopen(file.c_str(), "r");
    if (!f)
        return 0;
    long count = -1;
    if (fscanf(f, "%ld", &count) != 1)
        count = -1;
    fclose(f);
    if (count == 0)
        return 0;
    if (count > 0) {
        /* Count down; the fault stops firing when it reaches zero. */
        f = fopen(file.c_str(), "w");
        if (f) {
            fprintf(f, "%ld\n", count - 1);
            fclose(f);
        }
    }
    return 1;
}
