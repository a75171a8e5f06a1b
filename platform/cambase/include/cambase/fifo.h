// FIFOs under the root prefix. The programs that meet through a FIFO make it
// the same way: only where nothing stands yet (what does stand there, a
// link included, is left alone), and open to every program whatever the
// umask.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the FIFO at path (a system path, resolved through the root prefix)
 * when nothing stands there, mode 0777. 0, or -1. */
int cam_fifo_make(const char *path);

/* cam_fifo_make, telling standard output "create PATH pipe fail!" when it
 * fails. */
int fifo_make(const char *path);

#ifdef __cplusplus
}
#endif
