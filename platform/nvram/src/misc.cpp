// The routines that travel with the store: tokens, semaphores, the display
// clock, the IR-cut switch, network checks and small text helpers.
#include <nvram/nvram.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cambase/base.h>

// Fields are stored from field[1] to field[count]; field[0] and the slot after the last field stay
// null from calloc. Null text or delimiters, or any failed allocation, gives null.
extern "C" token_list *token_parsing(const char *text, const char *delims)
{
    if (!text || !delims)
        return nullptr;
    auto *t = (token_list *)calloc(1, sizeof(token_list));
    if (!t)
        return nullptr;
    /* Every delimiter splits, so "a::b" has an empty second field. */
    int count = 1;
    // A trailing delimiter also adds a field: "x,y;" with ",;" gives count 3 and fields "x", "y"
    // and "".
    for (const char *p = text; *p; p++)
        if (strchr(delims, *p))
            count++;
    t->field = (char **)calloc((size_t)count + 2, sizeof(char *));
    if (!t->field) {
        free(t);
        return nullptr;
    }
    const char *start = text;
    for (int i = 1; i <= count; i++) {
        size_t len = strcspn(start, delims);
        t->field[i] = strndup(start, len);
        if (!t->field[i]) {
            // Only the fields already copied are counted, so free_token frees exactly those.
            t->count = i - 1;
            free_token(t);
            return nullptr;
        }
        // Steps past the delimiter only when one ends the field; at the end, start stays on the
        // terminator and any later field is empty.
        start += len + (start[len] ? 1 : 0);
    }
    t->count = count;
    return t;
}

// Takes a list from token_parsing, even a partly built one, and frees fields 1 to count, the
// array, then the list; null is ignored.
extern "C" void free_token(token_list *t)
{
    if (!t)
        return;
    if (t->field) {
        for (int i = 1; i <= t->count; i++)
            free(t->field[i]);
        free(t->field);
    }
    free(t);
}

extern "C" int sema_init(int key)
{
    return cam_sem_get(cam_ipc_key((key_t)key), 1, 1);
}

// Adds delta to semaphore 0 of the set, blocking while a decrement would take it below zero.
// SEM_UNDO makes the kernel reverse the change if the process exits. A signal restarts the wait; 1
// is success and -1 any other error.
static int sem_step(int id, short delta)
{
    struct sembuf op = {0, delta, SEM_UNDO};
    while (semop(id, &op, 1) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return 1;
}

extern "C" int sema_p(int id)
{
    return id < 0 ? -1 : sem_step(id, -1);
}

extern "C" int sema_v(int id)
{
    return id < 0 ? -1 : sem_step(id, 1);
}

extern "C" time_t get_time(time_t *t)
{
    time_t now = time(nullptr);
    if (t)
        *t = now;
    return now;
}

// The mode is written as given, with no line end added.
extern "C" int trigger_icr(const char *mode)
{
    if (!mode)
        return -1;
    /* The filter's driver is outside the system; its state is kept where the
     * rest of the system (and a test) can see it. */
    cam_syslog(LOG_DEBUG, "icr: %s", mode);
    return cam_write_file("/tmp/icr_state", mode, strlen(mode));
}

extern "C" int check_lan(void)
{
    std::ifstream f(cam_path("/sys/class/net/eth0/carrier"));
    int carrier = 0;
    // A missing or unreadable file, or any value but 1, reports the link as down.
    return (f >> carrier) && carrier == 1 ? 1 : 0;
}

// Tests whether the port can be bound on every IPv4 address, for TCP or, when tcp is 0, UDP. The
// socket is closed at once. 1001 means bindable; 0 means out of range or any failure.
extern "C" int IsValidatePort(int port, int tcp)
{
    if (port <= 0 || port > 65535)
        return 0;
    int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0)
        return 0;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    int ok = bind(fd, (struct sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok ? 1001 : 0;
}

// 1 is a match, 0 none, and -1 null input or a rejected pattern. With no match array, nothing is
// captured and count is ignored.
extern "C" int regmatch(const char *text, const char *pattern, regmatch_t *match, int count)
{
    if (!text || !pattern)
        return -1;
    regex_t re;
    if (regcomp(&re, pattern, REG_EXTENDED | (match ? 0 : REG_NOSUB)) != 0)
        return -1;
    int r = regexec(&re, text, match ? (size_t)count : 0, match, 0);
    regfree(&re);
    return r == 0 ? 1 : 0;
}

// Works in place: trailing white space goes first, then the rest moves to the front. "  ab \n"
// ends with n 4 and s 2, and three bytes move, leaving "ab".
extern "C" char *trim(char *text)
{
    if (!text)
        return text;
    size_t n = strlen(text);
    while (n && isspace((unsigned char)text[n - 1]))
        text[--n] = '\0';
    size_t s = 0;
    while (isspace((unsigned char)text[s]))
        s++;
    if (s)
        memmove(text, text + s, n - s + 1);
    return text;
}
