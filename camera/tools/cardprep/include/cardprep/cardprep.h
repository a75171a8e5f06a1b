// cardprep: the SD card's set-up at boot. Makes sure the card's device node
// exists, mounts the card when the configuration asks for it, creates the
// empty recording index on it and publishes its state, size and free space
// for the web pages.
#pragma once

#include <stdint.h>

#include <watch/watch.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Free space in KB from statvfs's block size and free blocks, computed so
 * that neither product overflows for the block sizes cards use. */
uint64_t cardprep_free_kb(uint64_t bsize, uint64_t bfree);
/* Size of the block device (or of a disk image standing in for it) in
 * bytes; -1 when it cannot be opened. */
int64_t cardprep_device_bytes(const char *path);
/* Whether /proc/mounts has dev mounted on dir (both without case). */
int cardprep_mounted(const char *dev, const char *dir);
/* The whole set-up; returns the exit status (always 1). */
int cardprep_run(const WatchOps *ops);

#ifdef __cplusplus
}
#endif
