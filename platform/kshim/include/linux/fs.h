#ifndef KSHIM_LINUX_FS_H
#define KSHIM_LINUX_FS_H

#include "types.h"

/* The open file as the handlers see it; the modules only pass it on. */
struct file {
    unsigned int f_flags;
    loff_t f_pos;
    void *private_data;
};

#ifndef S_IFMT
#define S_IFMT 00170000
#define S_IFDIR 0040000
#define S_IFREG 0100000
#define S_IWUSR 00200
#endif
#define S_IRUGO 00444
#define S_IXUGO 00111

#endif
