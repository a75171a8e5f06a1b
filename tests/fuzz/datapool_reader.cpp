// The data pool's readers of a stream segment another process wrote: a
// writer and a reader attachment of one stream, and the input a program of
// steps that append records, walk them as a reader, and overwrite words of
// the head and the item table with anything. Whatever the segment holds, an
// item handed out lies inside the attachment's data ring, and an append into
// a ring whose live records were sound lays its record over none of them.
#include <datapool/datapool.h>

#include "cam_test/ipc_keys.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int ITEMS = 8;
constexpr int DATA = 512;
constexpr size_t HEAD_WORDS = SHMDATA_HEAD_SIZE / 4;
constexpr size_t TABLE_WORDS = HEAD_WORDS + ITEMS * SHMDATA_ITEM_SIZE / 4;
constexpr size_t SEGMENT = SHMDATA_HEAD_SIZE + ITEMS * SHMDATA_ITEM_SIZE + DATA;

shmdata_ctx writer, reader;
shmdata_pool wpool, rpool;
shmdata_desc desc;
uint8_t fresh[SHMDATA_HEAD_SIZE + ITEMS * SHMDATA_ITEM_SIZE];
int entry = -1;

void remove_all()
{
    shmdata_exit(&reader);
    shmdata_destroy_all(&writer);
}

uint32_t word(const uint8_t *s, size_t w)
{
    uint32_t v;
    memcpy(&v, s + 4 * w, 4);
    return v;
}

/* Live items, oldest first, as (offset, end) pairs; false when the head or an
 * item does not describe a sound ring: then no overlap can be promised. */
bool live_items(const uint8_t *s, std::vector<std::pair<uint64_t, uint64_t>> &out)
{
    out.clear();
    uint32_t count = word(s, 2), first = word(s, 3), next = word(s, 4), used = word(s, 5);
    uint32_t size = word(s, 7);
    if (count != ITEMS || word(s, 8) != SHMDATA_HEAD_SIZE || word(s, 9) != sizeof fresh ||
        size != DATA || first >= count || used > count || (first + used) % count != next)
        return false;
    int wraps = 0;
    for (uint32_t k = 0; k < used; k++) {
        const uint8_t *it = s + SHMDATA_HEAD_SIZE + (size_t)((first + k) % count) * 20;
        uint64_t at = word(it, 0), len = word(it, 1);
        uint64_t end = at + (len ? len : 1);
        if (end > size)
            return false;
        if (!out.empty() && at < out.back().second) {
            if (at >= out.back().first || ++wraps > 1)
                return false;
        }
        out.emplace_back(at, end);
    }
    if (wraps && out.back().second > out.front().first)
        return false;
    return true;
}

/* An item handed out lies inside the reader's view of the ring. */
void check_item(const shmdata_item &it)
{
    const uint8_t *s = reader.stream[entry];
    if (!s)
        __builtin_trap();
    const uint8_t *ring = s + sizeof fresh;
    if (it.data < ring || it.length < 0 || it.data + it.length > ring + DATA ||
        it.data + it.length > s + SEGMENT)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* The pool's calls tell of every search on stdout. */
    if (!freopen("/dev/null", "w", stdout))
        abort();
    cam_test::use_private_ipc_keys();
    strcpy(desc.name, "fuzz");
    desc.kind = SHMDATA_DATA;
    if (shmdata_init(&writer) < 0 || shmdata_create(&writer, &desc, ITEMS, DATA, &wpool) < 0)
        abort();
    atexit(remove_all);
    entry = (int)wpool.entry;
    memcpy(fresh, writer.stream[entry], sizeof fresh);
    if (shmdata_init(&reader) < 0 || shmdata_search(&reader, &desc, &rpool) != 1)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t *s = writer.stream[entry];
    memcpy(s, fresh, sizeof fresh);
    if (!reader.stream[entry] && shmdata_search(&reader, &desc, &rpool) != 1)
        __builtin_trap();
    memcpy(&rpool, s, sizeof rpool);

    shmdata_item item = {};
    bool held = false;
    static uint8_t payload[DATA + 64];
    std::vector<std::pair<uint64_t, uint64_t>> before, after;
    size_t p = 0;
    auto byte = [&]() -> uint32_t { return p < size ? data[p++] : 0; };
    for (int steps = 0; p < size && steps < 64; steps++) {
        switch (byte() % 10) {
        case 0: { /* append a record, with a header part */
            int header = (int)(byte() % 24);
            int length = (int)(byte() * 3 % (DATA + 32));
            bool sound = live_items(s, before);
            if (header)
                shmdata_add_data_header(&writer, &wpool, payload, header);
            if (shmdata_add_data(&writer, &wpool, payload, length) == 0 && sound) {
                /* The new record is the newest; the rest were live before. */
                if (!live_items(s, after) || after.empty())
                    __builtin_trap();
                auto added = after.back();
                if (added.second - added.first != (uint64_t)(header + length ? header + length : 1))
                    __builtin_trap();
                for (size_t k = 0; k + 1 < after.size(); k++)
                    if (after[k].first < added.second && added.first < after[k].second)
                        __builtin_trap();
            }
            break;
        }
        case 1:
        case 2: { /* overwrite a word of the head or the item table */
            size_t w = byte() % TABLE_WORDS;
            uint32_t v = byte() | byte() << 8 | byte() << 16 | byte() << 24;
            if (byte() & 1)
                v %= 2 * DATA; /* near values reach the edges more often */
            memcpy(s + 4 * w, &v, 4);
            break;
        }
        case 3: { /* the first item newer than a time */
            if (held)
                shmdata_release(&reader, &rpool, &item);
            item = {};
            item.time.tv_sec = byte() & 1 ? 0 : word(s + SHMDATA_HEAD_SIZE, 2);
            held = shmdata_search_data(&reader, &rpool, &item) == 0;
            if (held)
                check_item(item);
            break;
        }
        case 4:
            if (held && shmdata_get_next_data(&reader, &rpool, &item) == 0)
                check_item(item);
            break;
        case 5:
            if (held && shmdata_get_prev_data(&reader, &rpool, &item) == 0)
                check_item(item);
            break;
        case 6:
            if (held)
                shmdata_release(&reader, &rpool, &item);
            held = false;
            break;
        case 7:
            shmdata_clean_data(&writer, &wpool);
            break;
        case 8: { /* the reader finds the stream again and reads its state */
            held = false;
            if (shmdata_search(&reader, &desc, &rpool) != 1) {
                memcpy(s, fresh, SHMDATA_HEAD_SIZE);
                if (shmdata_search(&reader, &desc, &rpool) != 1)
                    __builtin_trap();
            }
            int state = 0;
            shmdata_get_state(&reader, &rpool, &state);
            break;
        }
        default: /* the handle's own copy of the head, as a caller might keep it */
            rpool.entry = byte() & 1 ? (uint32_t)entry : byte();
            break;
        }
    }
    if (held)
        shmdata_release(&reader, &rpool, &item);
    rpool.entry = (uint32_t)entry;
    return 0;
}
