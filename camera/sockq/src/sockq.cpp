// Socket queues: the process-wide list, the listener, the clients' tokens.
#include <sockq/sockq.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cambase/base.h>

namespace
{

// Backlog handed to listen; connecting clients wait in it until queue_accept takes them, one per
// call.
constexpr int QUEUE_BACKLOG = 20;
// queue_connect sleeps this long after each failed connect, so within its 1000 ms bound it tries
// roughly a thousand times.
constexpr int CONNECT_RETRY_US = 1000;
// queue_wait_byte polls in steps of this length and loops on each timeout, so the wait itself has
// no end.
constexpr int WAIT_STEP_MS = 2000;

/* One named queue. Descriptors that are closed or free are -1. */
struct WaittingQueue {
    int listen_fd;
    // queue_accept fills the lowest free slot and client_drop frees a slot; a free slot holds -1.
    int client[QUEUE_CLIENTS];
    int pending[QUEUE_CLIENTS]; /* a token was posted and not yet answered */
    // One byte more than QUEUE_NAME_MAX, for the terminating NUL.
    char name[QUEUE_NAME_MAX + 1];
    WaittingQueue *next;
};

pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
WaittingQueue *queues; /* newest first; under queue_lock */

/* Call with queue_lock held. */
WaittingQueue *find(const char *name)
{
    // Exact match on the stored name, so "a/b" and "a_b" are separate entries here even though
    // they share one socket path.
    for (WaittingQueue *q = queues; q; q = q->next)
        if (!strcmp(q->name, name))
            return q;
    return nullptr;
}

bool name_ok(const char *name)
{
    // Rejects null, empty, and longer than 31 characters; 31 characters plus NUL fill the name
    // array exactly.
    return name && *name && strlen(name) <= QUEUE_NAME_MAX;
}

/* The socket address of a queue; false when the path does not fit. */
bool address_of(const char *name, struct sockaddr_un *sa, std::string *path)
{
    std::string n = name;
    for (char &c : n)
        if (c == '/')
            c = '_';
    *path = cam_path("/tmp/" + n);
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    // The NUL must fit too: with a 108-byte sun_path, a 107-character path fits and a
    // 108-character one does not.
    if (path->size() >= sizeof sa->sun_path)
        return false;
    memcpy(sa->sun_path, path->c_str(), path->size() + 1);
    return true;
}

// Call with queue_lock held; clearing pending keeps queue_poll from counting the freed slot.
void client_drop(WaittingQueue *q, int i)
{
    close(q->client[i]);
    q->client[i] = -1;
    q->pending[i] = 0;
}

} // namespace

extern "C" void queue_lib_init(void)
{
    pthread_mutex_init(&queue_lock, nullptr);
}

extern "C" void queue_lib_exit(void)
{
    pthread_mutex_lock(&queue_lock);
    // Pops each queue from the head, closing its listener and every open client before freeing it.
    while (queues) {
        WaittingQueue *q = queues;
        queues = q->next;
        if (q->listen_fd >= 0)
            close(q->listen_fd);
        for (int i = 0; i < QUEUE_CLIENTS; i++)
            if (q->client[i] >= 0)
                close(q->client[i]);
        free(q);
    }
    pthread_mutex_unlock(&queue_lock);
    // The mutex is destroyed here, so queue_lib_init must run again before any further queue call.
    pthread_mutex_destroy(&queue_lock);
}

extern "C" int queue_create(const char *name)
{
    if (!name_ok(name))
        return -1;
    pthread_mutex_lock(&queue_lock);
    // A duplicate name fails without touching the existing queue.
    if (find(name)) {
        pthread_mutex_unlock(&queue_lock);
        return -1;
    }
    // calloc leaves pending and next zeroed; the descriptors are set to -1 explicitly because 0 is
    // a valid descriptor.
    auto *q = (WaittingQueue *)calloc(1, sizeof(WaittingQueue));
    if (!q) {
        pthread_mutex_unlock(&queue_lock);
        printf("Can't alloc memory (WaittingQueue)");
        return -1;
    }
    q->listen_fd = -1;
    for (int &c : q->client)
        c = -1;
    snprintf(q->name, sizeof q->name, "%s", name);
    struct sockaddr_un sa;
    std::string path;
    cam::UniqueFd listener;
    if (address_of(name, &sa, &path)) {
        // Removes a socket file left at the path, since bind fails while the path exists.
        unlink(path.c_str());
        listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!listener)
            cam_syslog(LOG_ERR, "Can't create socket !");
        else if (bind(listener.get(), (struct sockaddr *)&sa, sizeof sa) < 0 ||
                 listen(listener.get(), QUEUE_BACKLOG) < 0) {
            cam_syslog(LOG_ERR, "Can't bind socket !");
            listener.reset();
        }
    }
    /* A queue nobody can connect to is no queue: callers see the failure. */
    if (!listener) {
        pthread_mutex_unlock(&queue_lock);
        free(q);
        return -1;
    }
    // From here the queue owns the listener and queue_lib_exit closes it.
    q->listen_fd = listener.release();
    q->next = queues;
    queues = q;
    pthread_mutex_unlock(&queue_lock);
    printf("queue %s create ok\n", name);
    return 0;
}

extern "C" int queue_accept(const char *name)
{
    if (!name)
        return -1;
    pthread_mutex_lock(&queue_lock);
    WaittingQueue *q = find(name);
    int r = -1;
    if (q) {
        struct pollfd p = {q->listen_fd, POLLIN, 0};
        // A zero timeout keeps accept from blocking: with nobody waiting, poll returns 0 and the
        // call returns 0.
        int n = poll(&p, 1, 0);
        if (n < 0 || (n == 1 && (p.revents & (POLLERR | POLLNVAL)))) {
            printf("queue %s error \n", name);
        } else if (n == 0) {
            r = 0;
        } else {
            int c = accept4(q->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                cam_syslog(LOG_ERR, "accept fail");
            } else {
                r = 0;
                printf("new client connect to queue %s\n", name);
                int i = 0;
                // With all 20 slots taken, the connection is accepted and closed at once, and the
                // call still returns 0.
                while (i < QUEUE_CLIENTS && q->client[i] >= 0)
                    i++;
                if (i < QUEUE_CLIENTS) {
                    q->client[i] = c;
                    q->pending[i] = 0;
                } else {
                    close(c);
                }
            }
        }
    }
    pthread_mutex_unlock(&queue_lock);
    return r;
}

extern "C" int queue_connect(const char *name)
{
    if (!name)
        return -1;
    pthread_mutex_lock(&queue_lock);
    WaittingQueue *q = find(name);
    bool full = true;
    if (q)
        for (int c : q->client)
            full = full && c >= 0;
    // The lock is released before connecting; the fullness check is only a snapshot, since the
    // slot is taken later by queue_accept.
    pthread_mutex_unlock(&queue_lock);
    if (!q) {
        printf("queue_connect : queue %s not ready\n", name);
        return -1;
    }
    if (full) {
        printf("queue[%s] is all full, reach max service num.\n", name);
        return -1;
    }
    struct sockaddr_un sa;
    std::string path;
    if (!address_of(name, &sa, &path)) {
        printf("Can't connect to queue %s\n", name);
        return -1;
    }
    printf("dev_name %s\n", path.c_str());
    cam::UniqueFd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) {
        cam_syslog(LOG_ERR, "Can't create socket !");
        printf("Can't connect to queue %s\n", name);
        return -1;
    }
    // The deadline is measured on a monotonic clock; a refused or missing listener is retried
    // until then.
    int64_t give_up = cam_mono_ms() + QUEUE_CONNECT_BOUND_MS;
    while (connect(s.get(), (struct sockaddr *)&sa, sizeof sa) < 0) {
        if (cam_mono_ms() >= give_up) {
            printf("Can't connect to queue %s\n", name);
            // Returning here lets UniqueFd close the socket.
            return -1;
        }
        usleep(CONNECT_RETRY_US);
    }
    printf("client connect to %s\n", path.c_str());
    // The caller owns the descriptor and releases it with queue_close.
    return s.release();
}

extern "C" int queue_post(const char *name, int byte)
{
    if (!name)
        return -1;
    pthread_mutex_lock(&queue_lock);
    WaittingQueue *q = find(name);
    int sent = 0;
    if (q) {
        // Only the low 8 bits go out: 257 sends 1.
        unsigned char b = (unsigned char)byte;
        for (int i = 0; i < QUEUE_CLIENTS; i++) {
            if (q->client[i] < 0)
                continue;
            // MSG_DONTWAIT skips a client with a full buffer rather than blocking under the lock;
            // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A failed send
            // leaves that client's pending flag as it was.
            if (send(q->client[i], &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                q->pending[i] = 1;
                sent++;
            }
        }
    }
    pthread_mutex_unlock(&queue_lock);
    return sent > 0 ? 0 : -1;
}

extern "C" int queue_poll(const char *name)
{
    if (!name)
        return -1;
    pthread_mutex_lock(&queue_lock);
    WaittingQueue *q = find(name);
    if (!q) {
        pthread_mutex_unlock(&queue_lock);
        return -1;
    }
    int owing = 0;
    for (int i = 0; i < QUEUE_CLIENTS; i++) {
        if (q->client[i] < 0)
            continue;
        struct pollfd p = {q->client[i], POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
            unsigned char b;
            // When poll reports only hangup or error without POLLIN, n is 0 and the client is
            // dropped.
            ssize_t n = (p.revents & POLLIN) ? recv(q->client[i], &b, 1, MSG_DONTWAIT) : 0;
            // Any byte value counts as the answer; its value is not checked.
            if (n == 1) {
                q->pending[i] = 0;
            } else if (n == 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                printf("queue %s: client close connection\n", name);
                client_drop(q, i);
            }
        }
        // With three clients of which two answered, owing is 1 and the call returns -1; with no
        // clients at all it returns 0.
        if (q->client[i] >= 0 && q->pending[i])
            owing++;
    }
    pthread_mutex_unlock(&queue_lock);
    return owing ? -1 : 0;
}

extern "C" int queue_wait_byte(int sock)
{
    if (sock < 0)
        return -1;
    for (;;) {
        struct pollfd p = {sock, POLLIN, 0};
        int n = poll(&p, 1, WAIT_STEP_MS);
        // EINTR and timeouts both go round the loop again.
        if (n < 0 && errno != EINTR)
            return -1;
        // poll also reports 1 on hangup alone; recv then returns 0 and the call gives -1.
        if (n == 1)
            break;
    }
    unsigned char b;
    return recv(sock, &b, 1, 0) == 1 ? b : -1;
}

extern "C" int queue_send_byte(int sock, int byte)
{
    unsigned char b = (unsigned char)byte;
    // The short-circuit skips send for a negative socket.
    return sock >= 0 && send(sock, &b, 1, MSG_NOSIGNAL) == 1 ? 0 : -1;
}

extern "C" int queue_close(int sock)
{
    // Returns 0 even for a negative socket.
    if (sock >= 0)
        close(sock);
    return 0;
}
