// spookd's RTSP side as one client drives it: its requests read with their
// bounds, the HTTP tunnel (a GET and a POST paired by their cookie, the
// POST's body base64), Basic and Digest credentials, and the session checks
// of SETUP, PLAY and TEARDOWN. Three servers run in process (no
// authentication, Basic, Digest; their ports listen on the loopback only
// and are never used): each input is one connection, or a tunnel's two,
// made of a local socket pair and handed to the server as if accepted.
//
// Input: a mode byte, then the bytes the client sends.
//   mode & 3   the server: 0 and 3 none, 1 Basic, 2 Digest
//   mode >> 2 & 3
//     0, 3     one RTSP connection: the rest as it is
//     1        a tunnel: up to the first zero byte on the GET connection,
//              the rest on the POST connection as it is
//     2        a tunnel as 1, but the POST part is a head up to its blank
//              line and requests that are sent base64 after it
#include "rtsp_server.h"
#include "spook_conf.h"

#include <glib.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <cam_test/ports.h>
#include <cambase/base.h>

namespace
{

const char *const kConf = "Port 0;\nRtpRange 0 0;\n"
                          "Input External { Format \"h264\"; CallNumber 100; Output profile0; }\n"
                          "Input External { Format \"h264\"; CallNumber 101; Output profile1; }\n"
                          "Input External { Format \"g711u\"; CallNumber 201; Output audio0; }\n"
                          "RTSP-Handler Live { Path \"/media.amp\"; Alias \"/h264/media.amp\";\n"
                          "  PathProperty \"resolution\" \"vga,640x480\" 1; Default 1;\n"
                          "  Track \"profile0\"; Track \"audio0\"; }\n"
                          "RTSP-Handler Live { Path \"/mpeg4/media.amp\"; Track \"profile1\"; }\n";

/* A 16x16 H.264 key frame (SPS, PPS, IDR): the streams play, so DESCRIBE,
 * SETUP and PLAY go all the way. */
const uint8_t kH264Key[] = {
    0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xc0, 0x0a, 0xdd, 0xec, 0x04, 0x40, 0x00, 0x00, 0x03,
    0x00, 0x40, 0x00, 0x00, 0x0c, 0xa3, 0xc4, 0x89, 0xe0, 0x00, 0x00, 0x00, 0x01, 0x68, 0xce,
    0x0f, 0xc8, 0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x3a, 0x26, 0x28, 0x0e,
};

RtspServer *servers[3];
int listener = -1; /* the loopback listener the client sockets are made from */

/* A connected pair of loopback TCP sockets (the server's per-connection
 * bounds read the TCP counters). */
bool socket_pair(int *client, int *server)
{
    struct sockaddr_in a = {};
    socklen_t len = sizeof a;
    if (getsockname(listener, (struct sockaddr *)&a, &len) != 0)
        return false;
    *client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*client < 0)
        return false;
    if (connect(*client, (struct sockaddr *)&a, len) != 0) {
        close(*client);
        return false;
    }
    *server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (*server < 0) {
        close(*client);
        return false;
    }
    return true;
}

void send_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return;
        p += w;
        n -= (size_t)w;
    }
}

/* Reads what the server answers until it closes the connection or stays
 * silent for a while; false on silence. */
bool drain(int fd, int quiet_ms)
{
    char buf[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, quiet_ms);
        if (r <= 0)
            return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return true;
    }
}

/* Reads until the answer to the GET's head has come (or a moment passed:
 * a GET that makes no tunnel is not answered). */
void await_head(int fd)
{
    std::string got;
    char buf[1024];
    int64_t until = cam_now_ms() + 250;
    while (got.find("\r\n\r\n") == std::string::npos && cam_now_ms() < until) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        got.append(buf, (size_t)n);
    }
}

void one_connection(RtspServer *srv, const char *p, size_t n)
{
    int c, s;
    if (!socket_pair(&c, &s))
        abort();
    if (rtsp_server_adopt(srv, s, false) != 0)
        abort();
    send_all(c, p, n);
    shutdown(c, SHUT_WR);
    drain(c, 5000);
    close(c);
}

void tunnel(RtspServer *srv, const char *p, size_t n, bool encode)
{
    const char *zero = static_cast<const char *>(memchr(p, 0, n));
    size_t get_len = zero ? (size_t)(zero - p) : n;
    std::string post(zero ? zero + 1 : p + n, zero ? p + n - zero - 1 : 0);
    if (encode) {
        size_t end = post.find("\r\n\r\n");
        if (end != std::string::npos) {
            gchar *b64 =
                g_base64_encode((const guchar *)post.data() + end + 4, post.size() - end - 4);
            post = post.substr(0, end + 4) + b64;
            g_free(b64);
        }
    }
    int gc, gs, pc, ps;
    if (!socket_pair(&gc, &gs) || !socket_pair(&pc, &ps))
        abort();
    if (rtsp_server_adopt(srv, gs, true) != 0 || rtsp_server_adopt(srv, ps, true) != 0)
        abort();
    send_all(gc, p, get_len);
    await_head(gc);
    send_all(pc, post.data(), post.size());
    /* The POST's socket becomes the tunnel's way in: its end is the
     * tunnel's end, and the answers come on the GET until then. */
    shutdown(pc, SHUT_WR);
    shutdown(gc, SHUT_WR);
    drain(gc, 5000);
    close(gc);
    drain(pc, 100);
    close(pc);
}

/* A port for the tunnel's listener (0 would mean none). */
int free_port()
{
    int port = cam_test::free_port();
    if (port < 0)
        abort();
    return port;
}

void destroy_servers()
{
    for (RtspServer *&s : servers) {
        rtsp_server_destroy(s);
        s = nullptr;
    }
    if (listener >= 0)
        close(listener);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_set_always_fatal((GLogLevelFlags)0);
    setenv("GST_DEBUG", "0", 0);
    const char *auth[] = {"", "Auth basic; User \"viewer\" \"s3cret\";\n",
                          "Auth digest; User \"viewer\" \"s3cret\";\n"};
    for (int i = 0; i < 3; i++) {
        SpookConf conf;
        std::string err;
        std::string text =
            std::string(kConf) + auth[i] + "HttpPort " + std::to_string(free_port()) + ";\n";
        if (spook_conf_parse(text, &conf, &err) != 0) {
            fprintf(stderr, "spook_rtsp: %s\n", err.c_str());
            abort();
        }
        servers[i] = rtsp_server_create(conf, &err, "127.0.0.1");
        if (!servers[i]) {
            fprintf(stderr, "spook_rtsp: %s\n", err.c_str());
            abort();
        }
        rtsp_server_set_present(servers[i], 100, true);
        rtsp_server_set_present(servers[i], 101, true);
    }
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || bind(listener, (struct sockaddr *)&a, sizeof a) != 0 ||
        listen(listener, 8) != 0)
        abort();
    atexit(destroy_servers);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int mode = data[0];
    RtspServer *srv = servers[(mode & 3) == 3 ? 0 : mode & 3];
    /* The daemon's side: fresh frames on both streams, and whatever the
     * server asked of it taken away. */
    rtsp_server_push(srv, 100, kH264Key, sizeof kH264Key, true);
    rtsp_server_push(srv, 101, kH264Key, sizeof kH264Key, true);
    (void)rtsp_server_take_notices(srv);
    const char *p = reinterpret_cast<const char *>(data + 1);
    size_t n = size - 1;
    switch (mode >> 2 & 3) {
    case 1:
        tunnel(srv, p, n, false);
        break;
    case 2:
        tunnel(srv, p, n, true);
        break;
    default:
        one_connection(srv, p, n);
    }
    return 0;
}
