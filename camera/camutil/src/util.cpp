// Readiness tests, sleeping, full reads, time arithmetic and text helpers.
#include <camutil/camutil.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/select.h>
#include <unistd.h>

#include <cambase/base.h>

// Puts the one descriptor in a set and passes it to select() as the read set or the write set,
// with tv as the time-out (zero for a poll). It returns select()'s count: 1 ready, 0 timed out, -1
// error after perror.
static int select_one(int fd, bool for_write, struct timeval *tv)
{
    // FD_SET is undefined for a descriptor outside 0..FD_SETSIZE-1, so such a descriptor returns
    // -1 without calling select(). can_read(-1) gives -1 this way.
    if (fd < 0 || fd >= FD_SETSIZE)
        return -1;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    int n = select(fd + 1, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, tv);
    if (n < 0)
        perror("select");
    return n;
}

extern "C" int can_read(int fd)
{
    struct timeval tv = {0, 0};
    return select_one(fd, false, &tv);
}

extern "C" int can_read_with_timeout(int fd, long sec, long usec)
{
    struct timeval tv = {sec, usec};
    return select_one(fd, false, &tv);
}

extern "C" int can_write(int fd)
{
    struct timeval tv = {0, 0};
    return select_one(fd, true, &tv);
}

extern "C" int can_write_with_timeout(int fd, long sec, long usec)
{
    struct timeval tv = {sec, usec};
    return select_one(fd, true, &tv);
}

// With no descriptors, select() only waits out the time-out. Its result is ignored, so a signal
// that interrupts it ends the sleep early.
extern "C" void SLEEP(long sec, long usec)
{
    struct timeval tv = {sec, usec};
    select(0, nullptr, nullptr, nullptr, &tv);
}

// Loops because read() may return fewer bytes than asked, and retries an interrupted read. End of
// file (0) or an error (-1) is returned as is, and the bytes already read stay in buf uncounted.
// An n of 0 returns n at once.
extern "C" ssize_t read_full(int fd, void *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, (char *)buf + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return r;
        got += (size_t)r;
    }
    return (ssize_t)n;
}

extern "C" ssize_t read_exact(int fd, void *buf, size_t n)
{
    ssize_t r = read_full(fd, buf, n);
    // The n > 0 test keeps an empty request, which also returns 0, from being reported as a closed
    // connection. The error line prints r, so its count reads -1.
    if (r == 0 && n > 0)
        printf("external: connection closed reading %d bytes, fd=%d\n", (int)n, fd);
    else if (r < 0)
        printf("external: error reading %d bytes: %s, fd=%d\n", (int)r, strerror(errno), fd);
    return r;
}

extern "C" unsigned le16_get(const unsigned char *p)
{
    return (unsigned)p[0] | (unsigned)p[1] << 8;
}

extern "C" unsigned long le32_get(const unsigned char *p)
{
    return (unsigned long)p[0] | (unsigned long)p[1] << 8 | (unsigned long)p[2] << 16 |
           (unsigned long)p[3] << 24;
}

extern "C" void le16_put(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

extern "C" void le32_put(unsigned char *p, unsigned long v)
{
    // Byte i takes bits 8i to 8i+7, so 0xDEADBEEF is stored as EF BE AD DE.
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

extern "C" void hex_dump(const unsigned char *bytes, size_t n)
{
    for (size_t i = 0; i < n; i++)
        printf("%02x", bytes[i]);
    printf("\n");
}

extern "C" cam_pair *pair_set(long value)
{
    // One static pair serves the whole process: each call resets both fields and returns the same
    // address.
    static cam_pair pair;
    pair.first = value;
    pair.second = 0;
    return &pair;
}

extern "C" long timeval_diff_ms(const struct timeval *from, const struct timeval *to)
{
    // Works in double microseconds so that a negative usec difference borrows from the seconds:
    // {10,999999} to {12,1500} is 2000000 + 1500 - 999999 = 1001501 us.
    double us = ((double)to->tv_sec - (double)from->tv_sec) * 1000000.0 +
                ((double)to->tv_usec - (double)from->tv_usec);
    // The cast truncates toward zero: 1001501 us gives 1001 ms, the reverse order gives -1001, and
    // a 1 us gap gives 0.
    return (long)(us / 1000.0);
}

extern "C" void timeval_now(struct timeval *tv)
{
    gettimeofday(tv, nullptr);
}

extern "C" char *str_copy(const char *text)
{
    return text ? strdup(text) : nullptr;
}

extern "C" char *strtoupper(char *text)
{
    for (char *p = text; p && *p; p++)
        *p = (char)toupper((unsigned char)*p);
    return text;
}

extern "C" char *strtolower(char *text)
{
    for (char *p = text; p && *p; p++)
        *p = (char)tolower((unsigned char)*p);
    return text;
}

// Only 0-9 and A-F count; any other character reads as 0. That is why hex_to_bytes upper-cases its
// text first.
static int nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

extern "C" int hex_to_bytes(char *text, int length, unsigned char *out, int capacity)
{
    if (!text || !out || length <= 0 || capacity <= 0)
        return 0;
    strtoupper(text);
    // Uses at most 2*capacity characters and ignores an odd last one: length 3 with capacity 4
    // gives one byte, and length 4 with capacity 1 also gives one byte.
    int chars = length < 2 * capacity ? length : 2 * capacity;
    int n = chars / 2;
    for (int i = 0; i < n; i++)
        out[i] = (unsigned char)(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    return n;
}

extern "C" int bytes_to_hex(const unsigned char *bytes, int n, char *out, int capacity)
{
    static const char digits[] = "0123456789ABCDEF";
    if (!bytes || !out || capacity <= 0)
        return 0;
    // Caps the byte count at capacity/2: a capacity of 5 allows two bytes, which is four
    // characters plus a terminator.
    int max = capacity / 2;
    if (n > max)
        n = max;
    for (int i = 0; i < n; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    // With an even capacity the digits fill the buffer and no terminator is written, so callers
    // use the returned length.
    if (2 * n < capacity)
        out[2 * n] = '\0';
    return 2 * n;
}

extern "C" void jpeg_file_name(const char *name, char *out)
{
    std::string p = cam_path("/tmp/");
    // snprintf cuts the name after 63 characters, so out needs 64 bytes.
    snprintf(out, 64, "%s%s_%ld.jpg", p.c_str(), name ? name : "", (long)time(nullptr));
}

/* ---- intrusive list ---- */

extern "C" void linklist_append(void *headp, void *nodep)
{
    auto **head = (linklist_node **)headp;
    auto *node = (linklist_node *)nodep;
    if (!head || !node)
        return;
    node->next = nullptr;
    if (!*head) {
        node->prev = nullptr;
        *head = node;
        return;
    }
    linklist_node *tail = *head;
    while (tail->next)
        tail = tail->next;
    tail->next = node;
    node->prev = tail;
}

extern "C" void linklist_remove(void *headp, void *nodep)
{
    auto **head = (linklist_node **)headp;
    auto *node = (linklist_node *)nodep;
    if (!head || !*head || !node)
        return;
    // A node without prev is unlinked only when it is the head; otherwise it is left unchanged and
    // not freed.
    if (node->prev)
        node->prev->next = node->next;
    else if (*head == node)
        *head = node->next;
    else
        return; /* not on this list */
    if (node->next)
        node->next->prev = node->prev;
    free(node);
}

extern "C" void linklist_free(void *headp)
{
    auto **head = (linklist_node **)headp;
    if (!head)
        return;
    linklist_node *n = *head;
    while (n) {
        // Reads next before free(), because the node's memory cannot be read afterwards.
        linklist_node *next = n->next;
        free(n);
        n = next;
    }
    *head = nullptr;
}

extern "C" void linklist_dump(void *first)
{
    printf("\n ------- dump linklist --------\n");
    printf("node : prev current next \n");
    int i = 0;
    for (auto *n = (linklist_node *)first; n; n = n->next, i++)
        printf("node %d : %08lx %08lx %08lx\n", i, (unsigned long)(uintptr_t)n->prev,
               (unsigned long)(uintptr_t)n, (unsigned long)(uintptr_t)n->next);
    printf(" ------- dump end -------------\n");
}
