// camutil: the small routines every camera program shares. Exported with C
// linkage from one shared library (libcamutil.so): there is exactly one
// definition of each name in the whole system.
#pragma once

#include <stddef.h>
#include <sys/time.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- readiness and sleeping ---- */
int can_read(int fd);                                   /* select(), zero time-out */
int can_read_with_timeout(int fd, long sec, long usec); /* 1 ready, 0 not, -1 error */
int can_write(int fd);                                  /* select(), zero time-out */
int can_write_with_timeout(int fd, long sec, long usec);
void SLEEP(long sec, long usec);                /* select() with no descriptors */
ssize_t read_full(int fd, void *buf, size_t n); /* n, or the read result that stopped it */
/* read_full that says why it stopped: "external: connection closed reading
 * %d bytes, fd=%d" at end of file, "external: error reading %d bytes: %s,
 * fd=%d" on an error (both on standard output). */
ssize_t read_exact(int fd, void *buf, size_t n);

/* ---- little-endian words in a byte buffer ---- */
unsigned le16_get(const unsigned char *p);
unsigned long le32_get(const unsigned char *p);
void le16_put(unsigned char *p, unsigned v);
void le32_put(unsigned char *p, unsigned long v);

/* ---- sizes ----
 * Picture sizes go to the capture and encoder devices in whole macroblocks:
 * up to the next multiple of 16 where a picture must fit, down where a
 * window must stay inside the sensor. */
static inline int round_up16(int v)
{
    return (v + 15) / 16 * 16;
}
static inline int round_down16(int v)
{
    return v / 16 * 16;
}

/* ---- time ---- */
long timeval_diff_ms(const struct timeval *from, const struct timeval *to);
void timeval_now(struct timeval *tv);

/* ---- text ---- */
char *str_copy(const char *text); /* malloc'd copy, NULL on failure */
/* str_copy_to (a bounded copy) is in cambase/base.h: the configuration store uses it too. */
char *strtoupper(char *text);
char *strtolower(char *text);
int hex_to_bytes(char *text, int length, unsigned char *out, int capacity);
int bytes_to_hex(const unsigned char *bytes, int n, char *out, int capacity);
void jpeg_file_name(const char *name, char *out); /* out: 64 bytes at least */
/* Every byte as "%02x", then a line end, on standard output. */
void hex_dump(const unsigned char *bytes, size_t n);

/* A static pair holding value and 0, returned each call (not thread-safe:
 * the next call overwrites it). */
typedef struct cam_pair {
    long first;
    long second;
} cam_pair;
cam_pair *pair_set(long value);

/* ---- pipes and files ----
 * No writer ever blocks: FIFOs are opened O_RDWR|O_NONBLOCK|O_NOFOLLOW and a
 * text that does not fit (EAGAIN) is dropped. Fixed paths go through the
 * root prefix. */
int event_pipes_init(void);
/* fifo_make (a FIFO made under the root when missing) is in cambase/fifo.h: the
 * platform's programs make FIFOs too. */
void event_send(const char *text);       /* /tmp/event */
void message_send(const char *text);     /* /tmp/message */
void httpd_event_send(const char *text); /* /tmp/httpdevent */
int fifo_write_text(const char *path, const char *text);
int fifo_write_data(const char *path, const void *bytes, size_t length);
int file_write_text(const char *path, const char *text);
void file_write_data(const char *path, const void *bytes, size_t length);
/* file_write_text of printf-formatted text (at most 4095 bytes kept). */
int file_write_format(const char *path, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Makes every missing directory of path (each prefix up to a '/', then the
 * whole path), mode 0777 before the umask. 0, or -1 (a path of 1024
 * characters or more, or a directory that cannot be made). */
int make_dirs(const char *path);

/* Writes text as one line into a FIFO (made when missing) or plain file:
 * a line end is appended only when the text has none. 0 after printing
 * "send_pipe_msg msg[TEXT]"; -1 after "send_pipe_msg PATH fail" (no reader,
 * or the path cannot be opened) or "create PATH pipe fail!". */
int send_pipe_msg(const char *path, const char *text);
/* Replaces a file's content with text. 0, or -1. */
int send_file_msg(const char *path, const char *text);

/* ---- intrusive doubly linked list ----
 * Every node begins with next then prev; the head has no prev, the tail no
 * next. Nodes are malloc'd; remove and free release them with free(). */
typedef struct linklist_node {
    struct linklist_node *next;
    struct linklist_node *prev;
} linklist_node;

void linklist_append(void *head /* linklist_node ** */, void *node);
void linklist_remove(void *head /* linklist_node ** */, void *node);
void linklist_free(void *head /* linklist_node ** */);
void linklist_dump(void *first);

#ifdef __cplusplus
}
#endif
