// Socket queues: named waiting queues over UNIX stream sockets. A producer
// posts a one-byte token to every client connected to a queue and then tests
// whether every client has answered with a byte of its own: a barrier between
// threads, or between a process and the children it forks after creating the
// queue (the list of queues is process-wide; queue_connect finds a queue only
// in a process that created it or inherited it).
//
// The socket of a queue is /tmp/<name> with every '/' in the name replaced by
// '_' (so "a/b" and "a_b" share one path). Names are at most 31 characters.
//
// Threads: one mutex guards the list and the client slots; queue_connect does
// not hold it while it waits for the listener.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define QUEUE_NAME_MAX 31
#define QUEUE_CLIENTS 20
#define QUEUE_CONNECT_BOUND_MS 1000 /* queue_connect gives up after this long */

void queue_lib_init(void);
/* Closes every queue's sockets and frees the queues. */
void queue_lib_exit(void);
/* 0, or -1 (name taken or invalid, socket not made: then no queue exists). */
int queue_create(const char *name);
/* Takes one waiting connection into a free client slot. 0 (also when nobody
 * waited), -1 unknown queue or a broken listener. */
int queue_accept(const char *name);
/* A client socket connected to the queue, or -1 (unknown, full, or nobody
 * listening within QUEUE_CONNECT_BOUND_MS). */
int queue_connect(const char *name);
/* Sends byte to every client. 0 when at least one got it, else -1. */
int queue_post(const char *name, int byte);
/* Reads the clients' answers; a client that closed is dropped. 0 when no
 * client still owes an answer, -1 otherwise or for an unknown queue. */
int queue_poll(const char *name);
/* Waits (in steps of 2 s) until the socket is readable; the byte (0..255), or
 * -1 when the peer closed. */
int queue_wait_byte(int sock);
int queue_send_byte(int sock, int byte);
int queue_close(int sock);

#ifdef __cplusplus
}
#endif
