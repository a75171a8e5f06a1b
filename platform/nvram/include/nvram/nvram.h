// libnvram: the camera's configuration store and the routines that travel
// with it. Keys are "Group.Field"; values are always text.
#pragma once

#include <stddef.h>
#include <time.h>
#include <regex.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Value or NULL when unset. The text lives in its key's slot: it stays
 * readable for the process's life and is rewritten when the same key is read
 * again with another value, so a caller that keeps a value across a later
 * read of that key (or shares it with another thread) copies it, e.g. with
 * nvram_get_with_buffer. */
const char *nvram_get(const char *key);
/* Key given as a printf format; never NULL: "" when unset. */
const char *nvram_safe_get(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Copies the value (or def when unset) into buf of cap bytes; returns buf. */
char *nvram_get_with_buffer(char *buf, size_t cap, const char *def, const char *key);
int nvram_set(const char *key, const char *value);                /* marks modified */
int nvram_set_no_modify_flag(const char *key, const char *value); /* run-time value */
int nvram_unset(const char *key);
int nvram_commit(void);          /* run-time store -> saved store, atomically */
int set_image_default(void);     /* image settings back to their factory values */
int nvram_restore_default(void); /* every setting back to its factory value */
int nvram_modified(void);        /* 1 when a nvram_set happened since the last commit */
/* Closes the store; the next call opens it again under the current root. */
void nvram_close(void);

/* Splits text at every delimiter character: field[1]..field[count] hold the
 * fields (field[0] is NULL), so fields number from 1. NULL on failure. */
typedef struct token_list {
    int count;
    char **field;
} token_list;
token_list *token_parsing(const char *text, const char *delims);
void free_token(token_list *tokens);

int sema_init(int key); /* System V semaphore (initial 1); id or -1 */
int sema_p(int id);     /* >0 when taken */
int sema_v(int id);

time_t get_time(time_t *t);            /* the camera's display clock */
int trigger_icr(const char *mode);     /* "day" or the configured day/night value */
int check_lan(void);                   /* 1 when the wired interface is in use */
int IsValidatePort(int port, int tcp); /* 1001 when the port is free */
/* 1 when text matches the extended regular expression, 0 when not, -1 bad pattern. */
int regmatch(const char *text, const char *pattern, regmatch_t *match, int count);
char *trim(char *text);

/* Sends length bytes of content to server:port over TCP: 0, or negative on
 * failure. Each step (connect, send) is bounded to 5 s. */
int send_tcp_msg(const char *server, int port, const char *content, int length);
/* One HTTP request to server ("host[:port][/path]" or an http:// URL), through
 * the proxy when one is given: a GET, or a POST of content when there is one,
 * with Basic credentials when a user is given. 0 on a 2xx or 3xx answer, -2
 * when the proxy asks for authentication (407), -3 when the server asks for
 * authorisation (401), -1 on any other failure. Empty texts stand for absent
 * values; a value with a control character is refused. */
int send_http_message(const char *server, const char *user, const char *password,
                      const char *content, const char *subject, const char *proxy,
                      const char *proxy_port, const char *proxy_user, const char *proxy_password);

#ifdef __cplusplus
}
#endif
