// The data pool: streams of time-stamped records (encoded frames, audio,
// data) published in System V shared memory so that other processes read them
// in place. One directory segment lists up to 40 streams; each stream has its
// own segment with a ring of item descriptors and a data ring. avpump writes
// one stream per profile that carries the data-pool output; readers are other
// programs that link this library (poolread is one).
//
// Shared objects (keys offset by $CAM_IPC_KEY_BASE, mode 0666):
//   directory segment 0x3000: 40 entries of 104 bytes
//   directory semaphore 1400, entry semaphores 1401..1440
//   stream segment of entry i: 0x3001 + i
//
// Directory entry (little-endian words):
//   0 used | 4 uid | 8 descriptor (40) | 48 ten reader words (zero) |
//   88 segment key | 92 segment id | 96 segment size | 100 address (always 0:
//   a 64-bit address does not fit, and no process may use another's)
// Stream segment: head (ten words: uid, entry index, item count, first, next,
// used, state, data size, item table offset 40, data offset), then the item
// table (20 bytes each: data offset, length, seconds, microseconds, lock
// count), then the data ring.
//
// Locking: the directory semaphore guards the directory, entry semaphore i
// the head, items and data of stream i; the order is directory, then entry.
// Both are taken with SEM_UNDO, so a process that dies holding one gives it
// back. An item's lock count keeps the writer from overwriting it; a lock
// that pins the oldest item of a full ring for longer than
// SHMDATA_LOCK_RECLAIM_MS (a reader that died holding it) is taken back by
// the writer. A reader must release an item within that bound.
//
// Everything read from shared memory is checked against the segment's real
// size before it is used as an offset or count: a corrupt head makes the
// call fail, never read or write outside the segment.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHMDATA_DIR_KEY 0x3000
#define SHMDATA_DIR_SEM_KEY 1400
#define SHMDATA_ENTRY_SEM_KEY 1401 /* + entry index */
#define SHMDATA_STREAM_KEY 0x3001  /* + entry index */
#define SHMDATA_ENTRIES 40
#define SHMDATA_INFO_SIZE 104
#define SHMDATA_DESC_SIZE 40
#define SHMDATA_HEAD_SIZE 40
#define SHMDATA_ITEM_SIZE 20
#define SHMDATA_HEADER_MAX 1024
#define SHMDATA_LOCK_RECLAIM_MS 2000

enum ShmdataKind { SHMDATA_VIDEO = 0, SHMDATA_AUDIO = 1, SHMDATA_DATA = 2 };

enum ShmdataState {
    SHMDATA_STATE_IDLE = 0,
    SHMDATA_STATE_WANT = 1,  /* a reader wants data */
    SHMDATA_STATE_RESET = 2, /* a reader asks for a reset */
};

/* A stream's descriptor; streams are found by comparing all 40 bytes. */
typedef struct shmdata_desc {
    int32_t kind; /* ShmdataKind */
    char name[16];
    char fourcc[4];
    int32_t param[4];
} shmdata_desc;

/* A copy of a stream's head: uid and entry index name the stream. */
typedef struct shmdata_pool {
    uint32_t uid, entry, item_count, first, next, used, state, data_size, item_offset, data_offset;
} shmdata_pool;

/* An item handed to a reader, locked until it is released or the reader
 * moves on. */
typedef struct shmdata_item {
    int index;           /* in the item table */
    const uint8_t *data; /* in the reader's attachment of the stream */
    int length;
    struct timeval time; /* of the append */
} shmdata_item;

/* One process's attachment to the pool. Not shared between threads. */
typedef struct shmdata_ctx {
    int initialised;
    int dir_sem;
    int entry_sem[SHMDATA_ENTRIES];
    int dir_key, dir_id;
    size_t dir_size;
    uint8_t *dir;
    uint8_t *stream[SHMDATA_ENTRIES]; /* this process's attachment of each stream */
    size_t stream_size[SHMDATA_ENTRIES];
    uint8_t header[SHMDATA_HEADER_MAX]; /* pending record header */
    int header_length;
    /* The writer's watch on a locked oldest item it cannot drop. */
    int stuck_index[SHMDATA_ENTRIES];
    int64_t stuck_since_ms[SHMDATA_ENTRIES];
} shmdata_ctx;

/* The name of a kind: "video", "audio", "data", any other "unknow". */
const char *shmdata_kind_name(int kind);

/* ---- writer ---- */
int shmdata_init(shmdata_ctx *ctx);
int shmdata_create(shmdata_ctx *ctx, const shmdata_desc *desc, int item_count, int data_size,
                   shmdata_pool *pool);
int shmdata_remove(shmdata_ctx *ctx, const shmdata_desc *desc);
int shmdata_add_data_header(shmdata_ctx *ctx, shmdata_pool *pool, const void *bytes, int length);
int shmdata_add_data(shmdata_ctx *ctx, shmdata_pool *pool, const void *bytes, int length);
int shmdata_set_state(shmdata_ctx *ctx, shmdata_pool *pool, int value);
int shmdata_get_state(shmdata_ctx *ctx, shmdata_pool *pool, int *value);
int shmdata_clean_data(shmdata_ctx *ctx, shmdata_pool *pool);
/* Removes every stream, the directory and the semaphores. */
int shmdata_destroy_all(shmdata_ctx *ctx);
/* Detaches everything this process attached (the objects stay). */
void shmdata_exit(shmdata_ctx *ctx);

/* ---- reader ---- */
/* 1 found (the stream attached, its head copied), -1 not. */
int shmdata_search(shmdata_ctx *ctx, const shmdata_desc *desc, shmdata_pool *pool);
/* The first item, oldest first, appended later than item->time: locked and
 * returned. 0, -1 none, -2 not initialised, expired or corrupt. */
int shmdata_search_data(shmdata_ctx *ctx, shmdata_pool *pool, shmdata_item *item);
/* Moves item to the following one: 0, 1 none newer (item kept), -1 error. */
int shmdata_get_next_data(shmdata_ctx *ctx, shmdata_pool *pool, shmdata_item *item);
/* Moves item to the previous one: 0, -1 at the oldest or error. */
int shmdata_get_prev_data(shmdata_ctx *ctx, shmdata_pool *pool, shmdata_item *item);
int shmdata_release(shmdata_ctx *ctx, shmdata_pool *pool, shmdata_item *item);
int shmdata_detach(shmdata_ctx *ctx, shmdata_pool *pool);
/* 0 valid, 1 expired (the entry was removed or now holds another stream). */
int is_expired(shmdata_ctx *ctx, shmdata_pool *pool);

#ifdef __cplusplus
}
#endif
