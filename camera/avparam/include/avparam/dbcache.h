// Configuration cache: every configuration value the media daemon and
// castcfg read passes through here. A value is fetched from the store once
// and then served from memory until a flush, so a change made in the store is
// seen only after the control thread flushes on a reconfiguration word.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DB_BUF_SIZE 4096   /* size of every caller's read buffer */
#define DB_VALUE_SIZE 1024 /* capacity asked of the store per value */

typedef struct DBCacheNode {
    struct DBCacheNode *next;
    struct DBCacheNode *prev;
    char *group;
    char *field;
    char *value;
} DBCacheNode;

/* Reads "group.field" into the next free place of buf (DB_BUF_SIZE bytes,
 * zeroed with buf_zero before a series of reads). Returns the place, or NULL
 * on a null name, an allocation failure or a value that no longer fits. An
 * empty value takes no room: the next value lands on the same place. */
char *db_get_field(char *buf, const char *field, const char *group);
int db_get_int(const char *field, const char *group, int def);
int db_flush(const char *prefix); /* "*" drops everything */
int buf_zero(void *buf, size_t len);

/* Counts the store reads made by the cache (for tests and diagnostics). */
unsigned long db_store_reads(void);

#ifdef __cplusplus
}
#endif
