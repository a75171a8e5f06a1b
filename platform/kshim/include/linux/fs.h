/*
 * The file, inode and handler table through which a device's open, read, write, ioctl and release
 * handlers are called.
 */
#ifndef KSHIM_LINUX_FS_H
#define KSHIM_LINUX_FS_H

#include "types.h"

struct module;

/* The open file as the handlers see it. */
struct file {
    unsigned int f_flags;
    loff_t f_pos;
    /* A per-open slot that a handler can set in open and use in later calls on the same file. */
    void *private_data;
};

struct inode {
    unsigned int i_rdev;
};

struct file_operations {
    struct module *owner;
    ssize_t (*read)(struct file *file, char __user *buf, size_t count, loff_t *ppos);
    ssize_t (*write)(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
    int (*ioctl)(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);
    int (*open)(struct inode *inode, struct file *file);
    int (*release)(struct inode *inode, struct file *file);
};

#ifndef S_IFMT
/* These are guarded because user-space builds get the same bits from the C library. */
#define S_IFMT 00170000
#define S_IFDIR 0040000
#define S_IFREG 0100000
#define S_IWUSR 00200
#endif
#define S_IRUGO 00444
#define S_IXUGO 00111

#endif
