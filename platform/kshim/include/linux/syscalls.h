#ifndef KSHIM_LINUX_SYSCALLS_H
#define KSHIM_LINUX_SYSCALLS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sends sig to the process pid (the shim delivers it for real). */
long sys_kill(int pid, int sig);

#ifdef __cplusplus
}
#endif

#endif
