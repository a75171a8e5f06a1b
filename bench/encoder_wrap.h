/* A device in front of the H.264 encoder simulator: a bench puts its own
 * ioctl before the encode (to number the pictures it times) and passes
 * open, mmap and close straight through to the simulator it claims. */
#pragma once

#include <cerrno>
#include <cstdlib>

#include <devsim/devsim.h>

namespace bench_enc
{

inline const DevSimOps *inner = nullptr; /* the simulator wrapped */

struct Priv {
    void *sim;
};

inline int open(void *priv, const char *path, int flags)
{
    auto *p = (Priv *)priv;
    p->sim = calloc(1, inner->priv_size ? inner->priv_size : 1);
    if (!p->sim || inner->open(p->sim, path, flags) < 0) {
        free(p->sim);
        p->sim = nullptr;
        return -1;
    }
    return 0;
}

/* The wrapped simulator's ioctl, for the bench's own to call. */
inline int inner_ioctl(void *priv, unsigned long request, void *arg)
{
    return inner->ioctl(((Priv *)priv)->sim, request, arg);
}

inline void *mmap(void *priv, size_t length, int prot, off_t offset)
{
    if (!inner->mmap) {
        errno = ENODEV;
        return (void *)-1;
    }
    return inner->mmap(((Priv *)priv)->sim, length, prot, offset);
}

inline void close(void *priv)
{
    auto *p = (Priv *)priv;
    inner->close(p->sim);
    free(p->sim);
}

/* The device record, with the bench's ioctl. */
inline DevSimOps wrapping(int (*ioctl)(void *, unsigned long, void *))
{
    return DevSimOps{
        .name = "f264enc",
        .prefix = "/dev/f264enc",
        .priv_size = sizeof(Priv),
        .open = open,
        .ioctl = ioctl,
        .mmap = mmap,
        .munmap = nullptr,
        .read = nullptr,
        .write = nullptr,
        .close = close,
    };
}

} // namespace bench_enc
