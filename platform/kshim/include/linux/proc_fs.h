/* /proc entries with the read_proc/write_proc handlers of the 2.6 kernel.
 * In the shim the tree is callable: the user-space side reaches each file
 * through dev_open under its path ("/proc/fcap/sony_its/i2c"). */
#ifndef KSHIM_LINUX_PROC_FS_H
#define KSHIM_LINUX_PROC_FS_H

#include "types.h"
#include "fs.h"

struct module;

typedef int(read_proc_t)(char *page, char **start, off_t off, int count, int *eof, void *data);
typedef int(write_proc_t)(struct file *file, const char __user *buffer, unsigned long count,
                          void *data);

struct proc_dir_entry {
    const char *name;
    mode_t mode;
    struct module *owner;
    read_proc_t *read_proc;
    write_proc_t *write_proc;
    void *data;
    struct proc_dir_entry *parent, *subdir, *next;
};

#ifdef __cplusplus
extern "C" {
#endif

/* parent NULL: directly under /proc. */
struct proc_dir_entry *create_proc_entry(const char *name, mode_t mode,
                                         struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);

#ifdef __cplusplus
}
#endif

#endif
