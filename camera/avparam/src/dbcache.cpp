/*
 * Keeps one process-wide list of group, field and value copies behind a mutex. db_get_field looks
 * a name up there; on a miss it reads "group.field" from the store once and appends a node. Either
 * way it copies the value into the caller's buffer after the texts already there. db_flush drops
 * nodes by group prefix, so the next read of those names goes back to the store.
 */
#include <avparam/dbcache.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <syslog.h>

#include <cambase/base.h>
#include <camutil/camutil.h>
#include <nvram/nvram.h>

namespace
{
std::mutex cache_lock; /* guards cache_head and every node */
DBCacheNode *cache_head = nullptr;
std::atomic<unsigned long> store_reads{0};

// Frees only the three strings. The node itself is freed by db_get_field's free, or by
// linklist_remove in db_flush.
void node_free(DBCacheNode *n)
{
    free(n->group);
    free(n->field);
    free(n->value);
}

/* Steps over the texts already in buf; returns the offset of the first empty
 * one, or DB_BUF_SIZE when the buffer is full. */
size_t write_offset(const char *buf)
{
    size_t off = 0;
    while (off < DB_BUF_SIZE && buf[off] != '\0') {
        size_t len = strnlen(buf + off, DB_BUF_SIZE - off);
        off += len + 1;
    }
    return off;
}

/* Places value at off; NULL when it would run past the buffer. */
char *place(char *buf, size_t off, const char *value, const char *group, const char *field)
{
    size_t len = strlen(value);
    // Example: at off 4090, a six-character value needs 7 bytes but only 6 remain, so NULL is
    // returned while the cached copy stays.
    if (off >= DB_BUF_SIZE || len + 1 > DB_BUF_SIZE - off) {
        cam_syslog(LOG_ERR, "DB: read buffer full for %s.%s", group, field);
        return nullptr;
    }
    memcpy(buf + off, value, len + 1);
    return buf + off;
}
} // namespace

extern "C" char *db_get_field(char *buf, const char *field, const char *group)
{
    if (!buf)
        return nullptr;
    size_t off = write_offset(buf);
    if (!group || !field) {
        cam_syslog(LOG_DEBUG, "DB: field name or db empty");
        if (field)
            cam_syslog(LOG_DEBUG, "name = %s", field);
        if (group)
            cam_syslog(LOG_DEBUG, "db = %s", group);
        return nullptr;
    }

    std::lock_guard<std::mutex> g(cache_lock);
    for (DBCacheNode *n = cache_head; n; n = n->next)
        if (!strcmp(n->group, group) && !strcmp(n->field, field))
            return place(buf, off, n->value, group, field);

    char key[2048];
    snprintf(key, sizeof key, "%s.%s", group, field);
    char value[DB_VALUE_SIZE];
    // Only a cache miss reaches the store and the counter, under the lock, asking for at most
    // DB_VALUE_SIZE bytes.
    nvram_get_with_buffer(value, sizeof value, "", key);
    store_reads++;

    auto *n = (DBCacheNode *)calloc(1, sizeof(DBCacheNode));
    if (n) {
        n->group = strdup(group);
        n->field = strdup(field);
        n->value = strdup(value);
    }
    if (!n || !n->group || !n->field || !n->value) {
        cam_syslog(LOG_ERR, "**** Alloc memory fail");
        if (n) {
            node_free(n);
            free(n);
        }
        return nullptr;
    }
    linklist_append(&cache_head, n);
    return place(buf, off, n->value, group, field);
}

extern "C" int db_get_int(const char *field, const char *group, int def)
{
    char buf[DB_BUF_SIZE] = {0};
    const char *v = db_get_field(buf, field, group);
    // A fresh zeroed buffer puts the value at offset 0. def comes back only when db_get_field
    // fails; a value that does not parse, such as "abc", gives 0.
    return v ? (int)cam_parse_int_prefix(v, INT_MIN, INT_MAX).value_or(0) : def;
}

extern "C" int db_flush(const char *prefix)
{
    if (!prefix)
        return 0;
    bool all = !strcmp(prefix, "*");
    size_t plen = strlen(prefix);
    std::lock_guard<std::mutex> g(cache_lock);
    DBCacheNode *n = cache_head;
    while (n) {
        DBCacheNode *next = n->next;
        // The match is a plain prefix on the group: "Image" also drops "ImageSource" groups, and
        // "" drops everything. next is read first because removal frees n.
        if (all || !strncmp(n->group, prefix, plen)) {
            node_free(n);
            linklist_remove(&cache_head, n); /* frees the node itself */
        }
        n = next;
    }
    return 0;
}

extern "C" int buf_zero(void *buf, size_t len)
{
    if (buf)
        memset(buf, 0, len);
    return 0;
}

extern "C" unsigned long db_store_reads(void)
{
    return store_reads.load();
}
