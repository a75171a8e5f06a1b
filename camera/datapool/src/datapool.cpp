// The data pool's directory, streams, writer and reader operations.
#include <datapool/datapool.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>

#include <cambase/base.h>

namespace
{

constexpr int POOL_MODE = 0666;
constexpr size_t DIR_SIZE = (size_t)SHMDATA_ENTRIES * SHMDATA_INFO_SIZE;
static_assert(DIR_SIZE == 4160);
static_assert(sizeof(shmdata_pool) == SHMDATA_HEAD_SIZE);

/* Directory entry offsets. */
enum InfoOffset {
    INFO_USED = 0,
    INFO_UID = 4,
    INFO_DESC = 8,
    INFO_READERS = 48,
    INFO_KEY = 88,
    INFO_ID = 92,
    INFO_SIZE = 96,
    INFO_ADDR = 100,
};
static_assert(INFO_READERS == INFO_DESC + SHMDATA_DESC_SIZE);
static_assert(INFO_ADDR + 4 == SHMDATA_INFO_SIZE);

/* Head words, in order. */
enum HeadWord {
    // Each name indexes a 32-bit word at the start of a stream segment, so word w sits at byte
    // 4*w; handle_copy copies the head in this order into the handle, starting at its uid field.
    H_UID,
    H_ENTRY,
    H_COUNT,
    H_FIRST,
    H_NEXT,
    H_USED,
    H_STATE,
    H_DATA_SIZE,
    H_ITEM_OFFSET,
    H_DATA_OFFSET,
};

/* Item offsets. */
enum ItemOffset { I_OFFSET = 0, I_LENGTH = 4, I_SEC = 8, I_USEC = 12, I_LOCK = 16 };

// Reads a little-endian word byte by byte, so shared data has one layout whatever the host byte
// order and needs no alignment; bytes 01 02 00 00 give 513.
uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// Builds the byte image of a descriptor that directory entries store and desc_equal compares: kind
// at 0, name at 4, fourcc at 20, four params from 24. Zeroing first keeps unused bytes equal, so
// two equal descriptors compare equal with memcmp.
void desc_bytes(const shmdata_desc *d, uint8_t out[SHMDATA_DESC_SIZE])
{
    memset(out, 0, SHMDATA_DESC_SIZE);
    put32(out, (uint32_t)d->kind);
    memcpy(out + 4, d->name, sizeof d->name);
    out[4 + 15] = 0; /* at most 14 characters and the NUL */
    memcpy(out + 20, d->fourcc, sizeof d->fourcc);
    for (int i = 0; i < 4; i++)
        put32(out + 24 + 4 * i, (uint32_t)d->param[i]);
}

uint8_t *info_of(shmdata_ctx *ctx, int i)
{
    return ctx->dir + (size_t)i * SHMDATA_INFO_SIZE;
}

// Matches entry i on the stored descriptor bytes alone, so only kind, name, fourcc and params
// decide; the entry's uid plays no part.
bool desc_equal(shmdata_ctx *ctx, int i, const shmdata_desc *d)
{
    uint8_t b[SHMDATA_DESC_SIZE];
    desc_bytes(d, b);
    return memcmp(info_of(ctx, i) + INFO_DESC, b, sizeof b) == 0;
}

/* ---- semaphores: one per set, taken and given with undo ---- */

int sem_open_or_create(int key, int *created)
{
    key_t k = cam_ipc_key((key_t)key);
    *created = 0;
    // IPC_EXCL tells which process made the set. Only that process sets the value to 1, so a set
    // already in use by others is never reset. *created lets shmdata_init clear the directory only
    // on first creation.
    int id = semget(k, 1, IPC_CREAT | IPC_EXCL | POOL_MODE);
    if (id >= 0) {
        *created = 1;
        // The union carries the SETVAL value the way semctl expects its fourth argument.
        union {
            int val;
        } arg = {1};
        if (semctl(id, 0, SETVAL, arg) < 0) {
            fprintf(stderr, "Failed to initialize semphore\n");
            exit(1);
        }
        return id;
    }
    // A failure other than the set already existing gives -1; otherwise the existing set is opened
    // without creating it.
    if (errno != EEXIST)
        return -1;
    return semget(k, 1, POOL_MODE);
}

int sem_step(int id, short delta, const char *failure)
{
    // SEM_UNDO makes the kernel reverse the change when the process exits, so a process killed
    // while holding a semaphore does not leave it taken. A wait cut short by a signal is retried.
    struct sembuf op = {0, delta, SEM_UNDO};
    while (semop(id, &op, 1) < 0) {
        if (errno != EINTR) {
            fputs(failure, stderr);
            return -1;
        }
    }
    return 0;
}

int sem_p(int id)
{
    return sem_step(id, -1, "semaphore_p failed\n");
}

void sem_v(int id)
{
    sem_step(id, 1, "semaphore_v failed\n");
}

/* Holds one semaphore for a scope. */
class SemHold
{
  public:
    // id_ stays -1 when taking fails, so the destructor gives back only what was taken and held()
    // reports the failure.
    explicit SemHold(int id) : id_(sem_p(id) == 0 ? id : -1) {}
    ~SemHold()
    {
        if (id_ >= 0)
            sem_v(id_);
    }
    SemHold(const SemHold &) = delete;
    SemHold &operator=(const SemHold &) = delete;
    bool held() const { return id_ >= 0; }

  private:
    int id_;
};

/* ---- segments ---- */

void segment_detach(shmdata_ctx *ctx, int i)
{
    // Detaching only ends this process's mapping; the segment and its data stay for others. A null
    // pointer and zero size mark entry i as not attached, which is_expired and stream_checked
    // test.
    if (ctx->stream[i] && shmdt(ctx->stream[i]) < 0)
        fprintf(stderr, "shmdt failed\n");
    ctx->stream[i] = nullptr;
    ctx->stream_size[i] = 0;
}

/* Detaches and removes the segment of entry i. */
void segment_remove(shmdata_ctx *ctx, int i)
{
    // Key and id are read before the caller clears the entry. IPC_RMID only marks the segment; the
    // kernel frees it once the last process detaches, so attached readers keep a valid mapping
    // until then.
    const uint8_t *info = info_of(ctx, i);
    int key = (int)get32(info + INFO_KEY);
    int id = (int)get32(info + INFO_ID);
    segment_detach(ctx, i);
    if (shmctl(id, IPC_RMID, nullptr) < 0)
        fprintf(stderr, "shmctl(IPC_RMID) failed\n");
    else
        fprintf(stderr, "del shm key=%d\n", key);
}

/* The stream segment of entry i as this process sees it, with its head
 * checked against the segment's size; NULL when not attached or corrupt. */
uint8_t *stream_checked(shmdata_ctx *ctx, int i)
{
    uint8_t *s = ctx->stream[i];
    if (!s)
        return nullptr;
    // Widened to 64 bits so count * SHMDATA_ITEM_SIZE and data + data_size cannot wrap and slip
    // past the checks.
    uint64_t count = get32(s + 4 * H_COUNT);
    uint64_t data_size = get32(s + 4 * H_DATA_SIZE);
    uint64_t items = get32(s + 4 * H_ITEM_OFFSET);
    uint64_t data = get32(s + 4 * H_DATA_OFFSET);
    uint64_t first = get32(s + 4 * H_FIRST), next = get32(s + 4 * H_NEXT);
    uint64_t used = get32(s + 4 * H_USED);
    // Each check keeps later arithmetic inside the mapping. The table must follow the head and the
    // ring the table, the ring must end inside this process's mapping, and first, next and used
    // must agree: count 10, first 8, used 5 requires next 3.
    if (count < 1 || items != SHMDATA_HEAD_SIZE || data != items + count * SHMDATA_ITEM_SIZE ||
        data + data_size > ctx->stream_size[i] || first >= count || next >= count || used > count ||
        (first + used) % count != next) {
        fprintf(stderr, "shmdata: stream %d has a corrupt head\n", i);
        return nullptr;
    }
    return s;
}

uint32_t head(const uint8_t *s, HeadWord w)
{
    return get32(s + 4 * w);
}

void head_set(uint8_t *s, HeadWord w, uint32_t v)
{
    put32(s + 4 * w, v);
}

uint8_t *item_at(uint8_t *s, uint32_t index)
{
    return s + SHMDATA_HEAD_SIZE + (size_t)index * SHMDATA_ITEM_SIZE;
}

/* An item's data lies inside the data ring. */
bool item_fits(uint8_t *s, uint32_t index)
{
    // The sum is taken in 64 bits, so an offset near UINT32_MAX plus a length cannot wrap to a
    // small value and pass.
    const uint8_t *it = item_at(s, index);
    uint64_t end = (uint64_t)get32(it + I_OFFSET) + get32(it + I_LENGTH);
    return end <= head(s, H_DATA_SIZE);
}

/* Position of an index counted from the oldest item; >= used: not in use. */
uint32_t age_of(uint8_t *s, uint32_t index)
{
    // Adding count before subtracting keeps the unsigned value from going below zero. With count
    // 10 and first 7, index 7 has age 0 and index 2 has age 5. Count is nonzero after
    // stream_checked.
    uint32_t count = head(s, H_COUNT);
    return (index + count - head(s, H_FIRST)) % count;
}

bool in_use(uint8_t *s, uint32_t index)
{
    // The bound is checked first, so age_of is never asked about an index past the table.
    return index < head(s, H_COUNT) && age_of(s, index) < head(s, H_USED);
}

// The lock word counts readers holding the item. A decrease stops at zero, so releasing an item
// whose lock garbage_collect already took back cannot wrap the count.
void lock_add(uint8_t *s, uint32_t index, int delta)
{
    uint8_t *it = item_at(s, index);
    uint32_t n = get32(it + I_LOCK);
    if (delta > 0)
        put32(it + I_LOCK, n + 1);
    else if (n > 0)
        put32(it + I_LOCK, n - 1);
}

// data points into this process's mapping of the ring, not into a copy, so it is only usable while
// this process stays attached.
void item_out(uint8_t *s, uint32_t index, shmdata_item *item)
{
    const uint8_t *it = item_at(s, index);
    item->index = (int)index;
    item->data = s + head(s, H_DATA_OFFSET) + get32(it + I_OFFSET);
    item->length = (int)get32(it + I_LENGTH);
    item->time.tv_sec = (time_t)get32(it + I_SEC);
    item->time.tv_usec = (suseconds_t)get32(it + I_USEC);
}

/* Moves a reader's lock from its item to another one in use. */
int item_move(uint8_t *s, shmdata_item *item, uint32_t to)
{
    // The target is checked before the old lock is dropped. On failure the reader still holds its
    // current item and item is left unchanged.
    if (!in_use(s, to) || !item_fits(s, to))
        return -1;
    lock_add(s, (uint32_t)item->index, -1);
    lock_add(s, to, 1);
    item_out(s, to, item);
    return 0;
}

void handle_copy(const uint8_t *s, shmdata_pool *pool)
{
    // Treats the handle's fields from uid onward as an array of SHMDATA_HEAD_SIZE/4 words. The
    // static_assert on sizeof(shmdata_pool) keeps that count equal to the handle's size.
    uint32_t *w = &pool->uid;
    for (int k = 0; k < SHMDATA_HEAD_SIZE / 4; k++)
        w[k] = get32(s + 4 * k);
}

// An entry past the directory gives -1, so callers never index the per-entry arrays with it.
int entry_of(const shmdata_pool *pool)
{
    return pool->entry < SHMDATA_ENTRIES ? (int)pool->entry : -1;
}

/* The checks before every operation on a handle: initialised, the handle's
 * entry still its stream. 0, or -1 with the operation's message. */
int usable(shmdata_ctx *ctx, shmdata_pool *pool, const char *fn)
{
    if (!ctx || !ctx->initialised || !pool) {
        fprintf(stderr, "%s(): need init first\n", fn);
        return -1;
    }
    // is_expired also detaches this process's mapping of a stale entry, so the caller must search
    // again.
    if (is_expired(ctx, pool)) {
        fprintf(stderr, "%s(): shmdata_pool expired\n", fn);
        return -1;
    }
    return 0;
}

/* A stream's segment under its entry semaphore, after the checks every
 * operation on a handle makes; seg() is NULL when a check failed. */
class LockedStream
{
  public:
    LockedStream(shmdata_ctx *ctx, shmdata_pool *pool, const char *fn)
    {
        if (usable(ctx, pool, fn) < 0)
            return;
        entry_ = entry_of(pool);
        // Steps run in order: handle checks, entry semaphore, head check. sem_ stays -1 until the
        // semaphore is taken, so the destructor gives back only what was taken. A corrupt head
        // keeps the semaphore until destruction, with seg() NULL.
        if (sem_p(ctx->entry_sem[entry_]) < 0)
            return;
        sem_ = ctx->entry_sem[entry_];
        seg_ = stream_checked(ctx, entry_);
    }
    ~LockedStream()
    {
        if (sem_ >= 0)
            sem_v(sem_);
    }
    LockedStream(const LockedStream &) = delete;
    LockedStream &operator=(const LockedStream &) = delete;
    uint8_t *seg() const { return seg_; }
    int entry() const { return entry_; }

  private:
    int entry_ = -1, sem_ = -1;
    uint8_t *seg_ = nullptr;
};

/* Drops the oldest item. A lock that pins it for longer than the reclaim
 * bound belonged to a reader that is gone: it is taken back. */
int garbage_collect(shmdata_ctx *ctx, int e, uint8_t *s)
{
    uint32_t used = head(s, H_USED);
    if (used == 0) {
        fprintf(stderr, "%s(): not data can be delete\n", "garbage_collect");
        return -1;
    }
    uint32_t first = head(s, H_FIRST);
    uint8_t *oldest = item_at(s, first);
    // stuck_index and stuck_since_ms time one locked oldest item per entry, and a different oldest
    // index restarts the clock. Within SHMDATA_LOCK_RECLAIM_MS the call fails, so the append fails
    // instead of blocking.
    if (get32(oldest + I_LOCK) > 0) {
        int64_t now = cam_mono_ms();
        if (ctx->stuck_index[e] != (int)first) {
            ctx->stuck_index[e] = (int)first;
            ctx->stuck_since_ms[e] = now;
        }
        if (now - ctx->stuck_since_ms[e] < SHMDATA_LOCK_RECLAIM_MS) {
            fprintf(stderr, "%s(): data lock\n", "garbage_collect");
            return -1;
        }
        fprintf(stderr, "%s(): item %u locked for %d ms, taken back\n", "garbage_collect", first,
                (int)(now - ctx->stuck_since_ms[e]));
        // Zeroing drops every reader's lock on this item at once.
        put32(oldest + I_LOCK, 0);
    }
    // Cleared so the next locked oldest item starts a fresh clock.
    ctx->stuck_index[e] = -1;
    // next is unchanged, so (first+used)%count == next still holds. With count 10, first 9, used 3
    // and next 2, the result is first 0 and used 2.
    head_set(s, H_FIRST, (first + 1) % head(s, H_COUNT));
    head_set(s, H_USED, used - 1);
    return 0;
}

/* Where a record of t bytes goes in the data ring, -1 when there is no room
 * without dropping an item, -2 when the items in use lie outside the ring.
 *
 * Whether the live bytes wrap is read from the items' own offsets, never from
 * the free space: a ring whose newest record ends exactly where the oldest
 * begins has no free byte, and taking it for an unwrapped one would lay the
 * next record over the oldest live items. A record takes at least one byte,
 * so no two live items ever share an offset and the test stays exact. */
int64_t room_for(uint8_t *s, int64_t t)
{
    int64_t size = head(s, H_DATA_SIZE);
    // need is at least one byte, matching the one-byte floor used for the newest record's end
    // below.
    int64_t need = t > 0 ? t : 1;
    uint32_t used = head(s, H_USED), count = head(s, H_COUNT);
    // Empty ring: the record goes at 0 only when it is smaller than the ring. A record as large as
    // the ring never fits, and garbage_collect then fails on an empty ring.
    if (used == 0)
        return t < size ? 0 : -1;
    uint32_t first = head(s, H_FIRST);
    // Slot before next, wrapping: with count 10 and next 0, newest is 9.
    uint32_t newest = (head(s, H_NEXT) + count - 1) % count;
    if (!item_fits(s, newest) || !item_fits(s, first))
        return -2;
    // Every slot is taken, so an item must be dropped even if bytes are free.
    if (used >= count)
        return -1;
    const uint8_t *n = item_at(s, newest);
    int64_t newest_at = get32(n + I_OFFSET);
    int64_t oldest_at = get32(item_at(s, first) + I_OFFSET);
    // Records start on 16-byte boundaries. end rounds the newest record's end up and start rounds
    // the oldest's offset down. A 40-byte record at 48 ends at 88, which rounds to 96.
    int64_t end = (newest_at + (get32(n + I_LENGTH) > 0 ? get32(n + I_LENGTH) : 1) + 15) / 16 * 16;
    int64_t start = oldest_at / 16 * 16;
    // Worked case: a 4000-byte ring holds records 0..82 of 40 bytes at 48*k. The newest, at 3936,
    // gives end 3984, leaving 16 bytes after it. The oldest is at 0, so start 0 < 40 and the call
    // gives -1. Once record 0 is dropped, start is 48 and the record goes to 0.
    if (newest_at >= oldest_at) {
        /* Live bytes run from start to end: free space after them and
         * before them. */
        if (size - end >= need)
            return end;
        return start >= need ? 0 : -1;
    }
    /* Wrapped: the only free space lies between the newest and the oldest. */
    return start - end >= need ? end : -1;
}

} // namespace

// Any kind other than the three gives the fallback string.
extern "C" const char *shmdata_kind_name(int kind)
{
    switch (kind) {
    case SHMDATA_VIDEO:
        return "video";
    case SHMDATA_AUDIO:
        return "audio";
    case SHMDATA_DATA:
        return "data";
    default:
        return "unknow";
    }
}

extern "C" int shmdata_init(shmdata_ctx *ctx)
{
    if (!ctx)
        return -1;
    // Zeroing clears every stream pointer, so shmdata_exit never detaches a stale address.
    // stuck_index -1 means no item is being timed.
    memset(ctx, 0, sizeof *ctx);
    for (int i = 0; i < SHMDATA_ENTRIES; i++)
        ctx->stuck_index[i] = -1;
    ctx->dir_sem = -1;
    ctx->dir_key = cam_ipc_key(SHMDATA_DIR_KEY);
    ctx->dir_size = DIR_SIZE;
    ctx->dir_id = cam_shm_get(ctx->dir_key, DIR_SIZE, POOL_MODE, nullptr);
    // shmat is tried only with a valid id; both failures end in the same message and -1.
    void *a = ctx->dir_id >= 0 ? shmat(ctx->dir_id, nullptr, 0) : (void *)-1;
    if (a == (void *)-1) {
        fprintf(stderr, "create ipc share memory fail\n");
        return -1;
    }
    ctx->dir = (uint8_t *)a;
    int created = 0;
    ctx->dir_sem = sem_open_or_create(SHMDATA_DIR_SEM_KEY, &created);
    if (ctx->dir_sem < 0) {
        shmdt(ctx->dir);
        ctx->dir = nullptr;
        return -1;
    }
    // Only the process that created the directory semaphore clears the directory, and it does so
    // under that semaphore. An init that finds the set in place leaves existing entries alone.
    if (created) {
        SemHold dir(ctx->dir_sem);
        memset(ctx->dir, 0, DIR_SIZE);
    }
    for (int i = 0; i < SHMDATA_ENTRIES; i++) {
        // Entry semaphores get the value 1 only when created. If one fails to open, the directory
        // is detached and the sets already opened stay.
        ctx->entry_sem[i] = sem_open_or_create(SHMDATA_ENTRY_SEM_KEY + i, &created);
        if (ctx->entry_sem[i] < 0) {
            shmdt(ctx->dir);
            ctx->dir = nullptr;
            return -1;
        }
    }
    // Set last, so any call that checks initialised sees all semaphores open.
    ctx->initialised = 1;
    return 0;
}

// Only this process's mappings go; segments, directory and semaphores stay for other processes,
// unlike shmdata_destroy_all.
extern "C" void shmdata_exit(shmdata_ctx *ctx)
{
    if (!ctx || !ctx->initialised)
        return;
    for (int i = 0; i < SHMDATA_ENTRIES; i++)
        segment_detach(ctx, i);
    if (ctx->dir)
        shmdt(ctx->dir);
    ctx->dir = nullptr;
    ctx->initialised = 0;
}

extern "C" int shmdata_remove(shmdata_ctx *ctx, const shmdata_desc *desc)
{
    if (!ctx || !ctx->initialised || !desc)
        return -1;
    // The directory semaphore is taken before the entry's, the same order as shmdata_create and
    // shmdata_search. Only the first matching entry is removed; -1 when none matches.
    SemHold dir(ctx->dir_sem);
    if (!dir.held())
        return -1;
    for (int i = 0; i < SHMDATA_ENTRIES; i++) {
        uint8_t *info = info_of(ctx, i);
        if (get32(info + INFO_USED) != 1 || !desc_equal(ctx, i, desc))
            continue;
        SemHold entry(ctx->entry_sem[i]);
        // used is cleared before the segment goes, so is_expired on this entry reports the handle
        // as expired.
        put32(info + INFO_USED, 0);
        segment_remove(ctx, i);
        memset(info, 0, SHMDATA_INFO_SIZE);
        return 0;
    }
    return -1;
}

extern "C" int shmdata_create(shmdata_ctx *ctx, const shmdata_desc *desc, int item_count,
                              int data_size, shmdata_pool *pool)
{
    if (!ctx || !ctx->initialised || !desc || !pool || item_count < 1 || data_size < 1)
        return -1;
    // Computed in 64 bits and limited to UINT32_MAX, because the directory and the head store
    // sizes and offsets as 32-bit words.
    uint64_t total =
        (uint64_t)data_size + (uint64_t)item_count * SHMDATA_ITEM_SIZE + SHMDATA_HEAD_SIZE;
    if (total > UINT32_MAX)
        return -1;
    // Creating again replaces a stream with the same descriptor; a -1 here just means there was
    // none. It runs before dir_sem is taken because shmdata_remove takes that semaphore itself,
    // and with a value of 1 a second take would wait forever.
    shmdata_remove(ctx, desc);

    SemHold dir(ctx->dir_sem);
    if (!dir.held())
        return -1;
    // The first free entry; this may be the one shmdata_remove just cleared.
    int i = 0;
    while (i < SHMDATA_ENTRIES && get32(info_of(ctx, i) + INFO_USED) == 1)
        i++;
    if (i == SHMDATA_ENTRIES) {
        fprintf(stderr, "%s(): create fail!\n", "shmdata_create");
        return -1;
    }
    uint8_t *info = info_of(ctx, i);
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The uid is random, nonzero, 31 bits, and differs from every other used entry's uid. Handles
    // to an older stream that used this entry then stop matching in is_expired.
    std::minstd_rand gen((unsigned)(now.tv_sec * 1000000 + now.tv_usec));
    uint32_t uid = 0;
    for (bool clash = true; clash;) {
        uid = (uint32_t)gen() & 0x7fffffff;
        clash = uid == 0;
        for (int k = 0; k < SHMDATA_ENTRIES && !clash; k++)
            clash = k != i && get32(info_of(ctx, k) + INFO_USED) == 1 &&
                    get32(info_of(ctx, k) + INFO_UID) == uid;
    }
    printf("%s(): info->uid=%d\n", "shmdata_create", (int)uid);

    // Holding the entry semaphore while the segment is replaced and its head written makes
    // LockedStream callers on this entry wait.
    SemHold entry(ctx->entry_sem[i]);
    // Drops this process's mapping of any older segment for this entry.
    segment_detach(ctx, i);
    key_t key = cam_ipc_key(SHMDATA_STREAM_KEY + i);
    int id = cam_shm_get(key, (size_t)total, POOL_MODE, nullptr);
    void *a = id >= 0 ? shmat(id, nullptr, 0) : (void *)-1;
    if (a == (void *)-1) {
        fprintf(stderr, "create ipc share memory fail\n");
        return -1;
    }
    auto *s = (uint8_t *)a;
    // Zeroing leaves first, next and used at 0 and every item's lock at 0.
    memset(s, 0, (size_t)total);
    head_set(s, H_UID, uid);
    head_set(s, H_ENTRY, (uint32_t)i);
    head_set(s, H_COUNT, (uint32_t)item_count);
    head_set(s, H_STATE, SHMDATA_STATE_IDLE);
    head_set(s, H_DATA_SIZE, (uint32_t)data_size);
    head_set(s, H_ITEM_OFFSET, SHMDATA_HEAD_SIZE);
    // The ring begins right after the item table, which is the layout stream_checked insists on.
    head_set(s, H_DATA_OFFSET, SHMDATA_HEAD_SIZE + (uint32_t)item_count * SHMDATA_ITEM_SIZE);
    ctx->stream[i] = s;
    ctx->stream_size[i] = (size_t)total;
    ctx->stuck_index[i] = -1;

    memset(info, 0, SHMDATA_INFO_SIZE);
    put32(info + INFO_UID, uid);
    desc_bytes(desc, info + INFO_DESC);
    put32(info + INFO_KEY, (uint32_t)key);
    put32(info + INFO_ID, (uint32_t)id);
    put32(info + INFO_SIZE, (uint32_t)total);
    put32(info + INFO_ADDR, 0);
    // used is written last, after uid, key, id and size are in place.
    put32(info + INFO_USED, 1);
    handle_copy(s, pool);
    return 0;
}

// Expired unless the entry is in use, still carries the handle's uid, and this process has it
// attached. The directory is read without its semaphore. Null or uninitialised input also counts
// as expired.
extern "C" int is_expired(shmdata_ctx *ctx, shmdata_pool *pool)
{
    if (!ctx || !ctx->initialised || !pool)
        return 1;
    int i = entry_of(pool);
    if (i < 0) {
        fprintf(stderr, "%s(): out of range\n", "is_expired");
        return 1;
    }
    const uint8_t *info = info_of(ctx, i);
    uint32_t used = get32(info + INFO_USED), uid = get32(info + INFO_UID);
    if (used == 1 && uid == pool->uid && ctx->stream[i])
        return 0;
    fprintf(stderr, "%s():info->used=%d, info->uid=%d, pool->uid=%d\n", "is_expired", (int)used,
            (int)uid, (int)pool->uid);
    segment_detach(ctx, i);
    return 1;
}

// Header bytes collect in the context, not in the stream, and go in front of the next record's
// data; the handle argument is unused. The running total is capped at SHMDATA_HEADER_MAX, so after
// a full header even one more byte is refused.
extern "C" int shmdata_add_data_header(shmdata_ctx *ctx, shmdata_pool *, const void *bytes,
                                       int length)
{
    if (!ctx || !bytes || length < 0)
        return -1;
    if (ctx->header_length + length > SHMDATA_HEADER_MAX) {
        fprintf(stderr, "%s(): header is to large.\n", "shmdata_add_data_header");
        return -1;
    }
    memcpy(ctx->header + ctx->header_length, bytes, (size_t)length);
    ctx->header_length += length;
    return 0;
}

extern "C" int shmdata_add_data(shmdata_ctx *ctx, shmdata_pool *pool, const void *bytes, int length)
{
    if (!ctx)
        return -1;
    /* The pending header belongs to this record whatever becomes of it: left
     * behind, it would be glued in front of the next record's. */
    int header_length = ctx->header_length;
    ctx->header_length = 0;
    if (!bytes || length < 0)
        return -1;
    LockedStream ls(ctx, pool, "shmdata_add_data");
    uint8_t *s = ls.seg();
    if (!s)
        return -1;
    int e = ls.entry();
    // Header and data form one record of t bytes, summed in 64 bits.
    int64_t t = (int64_t)header_length + length;
    int64_t at;
    // Each refusal drops one oldest item and tries again. The loop ends when the record fits, when
    // nothing can be dropped (empty ring, or a locked oldest inside the reclaim bound), or at -2.
    // A failed append may still have dropped items.
    while ((at = room_for(s, t)) < 0) {
        if (at == -2 || garbage_collect(ctx, e, s) < 0)
            return -1;
    }
    uint32_t next = head(s, H_NEXT);
    uint8_t *it = item_at(s, next);
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The slot is filled before used and next advance. All of it happens under the entry
    // semaphore, so no reader sees a half-written item.
    put32(it + I_OFFSET, (uint32_t)at);
    put32(it + I_LENGTH, (uint32_t)t);
    put32(it + I_SEC, (uint32_t)now.tv_sec);
    put32(it + I_USEC, (uint32_t)now.tv_usec);
    put32(it + I_LOCK, 0);
    uint8_t *dst = s + head(s, H_DATA_OFFSET) + at;
    memcpy(dst, ctx->header, (size_t)header_length);
    memcpy(dst + header_length, bytes, (size_t)length);
    // used grows before next moves, keeping (first+used)%count == next.
    head_set(s, H_USED, head(s, H_USED) + 1);
    head_set(s, H_NEXT, (next + 1) % head(s, H_COUNT));
    // Any clock on a stuck item is cleared after a successful append.
    ctx->stuck_index[e] = -1;
    return 0;
}

// The state word is written as given; this code places no limit on its value, and any side holding
// a valid handle may set or read it.
extern "C" int shmdata_set_state(shmdata_ctx *ctx, shmdata_pool *pool, int value)
{
    LockedStream ls(ctx, pool, "shmdata_set_state");
    uint8_t *s = ls.seg();
    if (!s)
        return -1;
    head_set(s, H_STATE, (uint32_t)value);
    return 0;
}

extern "C" int shmdata_get_state(shmdata_ctx *ctx, shmdata_pool *pool, int *value)
{
    if (!value)
        return -1;
    LockedStream ls(ctx, pool, "shmdata_get_state");
    uint8_t *s = ls.seg();
    if (!s)
        return -1;
    *value = (int)head(s, H_STATE);
    return 0;
}

extern "C" int shmdata_clean_data(shmdata_ctx *ctx, shmdata_pool *pool)
{
    LockedStream ls(ctx, pool, "shmdata_clean_data");
    uint8_t *s = ls.seg();
    if (!s)
        return -1;
    // Refuses while any live item is locked. Otherwise it drops everything by moving first to next
    // with used 0; the ring's bytes are left as they were.
    uint32_t count = head(s, H_COUNT), first = head(s, H_FIRST), used = head(s, H_USED);
    for (uint32_t k = 0; k < used; k++) {
        if (get32(item_at(s, (first + k) % count) + I_LOCK) > 0) {
            fprintf(stderr, "%s(): some data been locked\n", "shmdata_clean_data");
            return -1;
        }
    }
    head_set(s, H_FIRST, (first + used) % count);
    head_set(s, H_USED, 0);
    return 0;
}

extern "C" int shmdata_destroy_all(shmdata_ctx *ctx)
{
    if (!ctx || !ctx->initialised)
        return -1;
    {
        // The directory is cleared while its semaphore is held. The sets are removed only after
        // this scope ends, because SemHold's destructor still gives the semaphore back. Afterwards
        // every process's handles fail.
        SemHold dir(ctx->dir_sem);
        for (int i = 0; i < SHMDATA_ENTRIES; i++) {
            if (get32(info_of(ctx, i) + INFO_USED) == 1)
                segment_remove(ctx, i);
            segment_detach(ctx, i);
        }
        memset(ctx->dir, 0, DIR_SIZE);
    }
    shmdt(ctx->dir);
    ctx->dir = nullptr;
    if (shmctl(ctx->dir_id, IPC_RMID, nullptr) < 0)
        fprintf(stderr, "shmctl(IPC_RMID) failed\n");
    // Failures removing the semaphore sets are ignored.
    semctl(ctx->dir_sem, 0, IPC_RMID);
    for (int i = 0; i < SHMDATA_ENTRIES; i++)
        semctl(ctx->entry_sem[i], 0, IPC_RMID);
    ctx->initialised = 0;
    return 0;
}

/* ---- reader side ---- */

extern "C" int shmdata_search(shmdata_ctx *ctx, const shmdata_desc *desc, shmdata_pool *pool)
{
    if (!ctx || !ctx->initialised || !desc || !pool)
        return -1;
    SemHold dir(ctx->dir_sem);
    if (!dir.held())
        return -1;
    for (int i = 0; i < SHMDATA_ENTRIES; i++) {
        const uint8_t *info = info_of(ctx, i);
        if (get32(info + INFO_USED) != 1 || !desc_equal(ctx, i, desc))
            continue;
        // Any older mapping of this entry is dropped so the new attach replaces it.
        segment_detach(ctx, i);
        int id = (int)get32(info + INFO_ID);
        size_t size = get32(info + INFO_SIZE);
        struct shmid_ds ds;
        /* The entry's own word for the size is checked against the kernel's. */
        if (shmctl(id, IPC_STAT, &ds) < 0 || ds.shm_segsz != size || size < SHMDATA_HEAD_SIZE)
            return -1;
        void *a = shmat(id, nullptr, 0);
        if (a == (void *)-1) {
            fprintf(stderr, "create ipc share memory fail\n");
            return -1;
        }
        ctx->stream[i] = (uint8_t *)a;
        ctx->stream_size[i] = size;
        // The head is checked under the entry semaphore. Its uid and entry must match the
        // directory, so a segment left by another stream in this entry is refused. The result is 1
        // when attached, -1 otherwise.
        SemHold entry(ctx->entry_sem[i]);
        uint8_t *s = stream_checked(ctx, i);
        if (!s || head(s, H_UID) != get32(info + INFO_UID) || head(s, H_ENTRY) != (uint32_t)i) {
            segment_detach(ctx, i);
            return -1;
        }
        handle_copy(s, pool);
        printf("%s(): pool->shmdata_info_uid=%d\n", "shmdata_search", (int)pool->uid);
        return 1;
    }
    return -1;
}

extern "C" int shmdata_search_data(shmdata_ctx *ctx, shmdata_pool *pool, shmdata_item *item)
{
    if (!item)
        return -2;
    LockedStream ls(ctx, pool, "shmdata_search_data");
    uint8_t *s = ls.seg();
    if (!s)
        return -2;
    uint32_t count = head(s, H_COUNT), first = head(s, H_FIRST), used = head(s, H_USED);
    for (uint32_t k = 0; k < used; k++) {
        uint32_t i = (first + k) % count;
        const uint8_t *it = item_at(s, i);
        struct timeval t = {(time_t)get32(it + I_SEC), (suseconds_t)get32(it + I_USEC)};
        // Finds the oldest live item stamped strictly later than item->time, so a zeroed item gets
        // the oldest. The result is 0 with the item locked, -1 when none is newer, and -2 on a bad
        // handle or an item outside the ring.
        if (!timercmp(&t, &item->time, >))
            continue;
        if (!item_fits(s, i))
            return -2;
        lock_add(s, i, 1);
        item_out(s, i, item);
        return 0;
    }
    return -1;
}

extern "C" int shmdata_get_next_data(shmdata_ctx *ctx, shmdata_pool *pool, shmdata_item *item)
{
    if (!item)
        return -1;
    LockedStream ls(ctx, pool, "shmdata_get_next_data");
    uint8_t *s = ls.seg();
    if (!s || item->index < 0 || (uint32_t)item->index >= head(s, H_COUNT))
        return -1;
    uint32_t following = ((uint32_t)item->index + 1) % head(s, H_COUNT);
    // following equal to next means the item is the newest: the result is 1 and the reader keeps
    // its lock.
    if (following == head(s, H_NEXT))
        return 1;
    return item_move(s, item, following);
}

extern "C" int shmdata_get_prev_data(shmdata_ctx *ctx, shmdata_pool *pool, shmdata_item *item)
{
    if (!item)
        return -1;
    LockedStream ls(ctx, pool, "shmdata_get_prev_data");
    uint8_t *s = ls.seg();
    if (!s || item->index < 0 || (uint32_t)item->index >= head(s, H_COUNT) ||
        (uint32_t)item->index == head(s, H_FIRST))
        return -1;
    // The oldest item has no predecessor (rejected above). Index 0 wraps to the table's last slot.
    uint32_t prev = item->index == 0 ? head(s, H_COUNT) - 1 : (uint32_t)item->index - 1;
    return item_move(s, item, prev);
}

extern "C" int shmdata_release(shmdata_ctx *ctx, shmdata_pool *pool, shmdata_item *item)
{
    if (!item)
        return 0;
    LockedStream ls(ctx, pool, "shmdata_release");
    uint8_t *s = ls.seg();
    // Always returns 0. When the handle is unusable nothing is released, and the lock stays until
    // garbage_collect takes it back.
    if (s && item->index >= 0 && (uint32_t)item->index < head(s, H_COUNT))
        lock_add(s, (uint32_t)item->index, -1);
    return 0;
}

extern "C" int shmdata_detach(shmdata_ctx *ctx, shmdata_pool *pool)
{
    if (!ctx || !pool)
        return -1;
    int e = entry_of(pool);
    if (e < 0 || !ctx->stream[e])
        return -1;
    // The semaphore is not taken; the handle keeps its uid, but with the stream pointer null
    // is_expired reports it expired.
    segment_detach(ctx, e);
    return 0;
}
