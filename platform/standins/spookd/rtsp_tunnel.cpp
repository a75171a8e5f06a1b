// spookd, RTSP side: the HTTP tunnel. A tunnelled client comes as two
// connections, a GET that carries the answers and the media and a POST that
// carries the requests; GStreamer joins them by the tunnel's id, and here
// they become one client for the bounds on what a client may send.
#include "rtsp_internal.h"

#include <cambase/base.h>

namespace spook_rtsp
{

/* The socket a client's requests arrive on (clients_lock held). */
GSocket *request_sock(const ClientInfo &ci)
{
    return ci.post_sock ? ci.post_sock : ci.sock;
}

/* The client, other than client, whose connection has the same tunnel id
 * and no POST of its own yet; null when none. */
static std::pair<GstRTSPClient *const, ClientInfo> *open_get(RtspServer *srv, GstRTSPClient *client)
{
    GstRTSPConnection *conn = gst_rtsp_client_get_connection(client);
    const gchar *tunnel = conn ? gst_rtsp_connection_get_tunnelid(conn) : nullptr;
    if (!tunnel || !*tunnel)
        return nullptr;
    for (auto &entry : srv->clients) {
        auto &[other, ci] = entry;
        GstRTSPConnection *c = other != client && !ci.post_sock && ci.sock
                                   ? gst_rtsp_client_get_connection(other)
                                   : nullptr;
        const gchar *id = c ? gst_rtsp_connection_get_tunnelid(c) : nullptr;
        if (id && g_str_equal(id, tunnel))
            return &entry;
    }
    return nullptr;
}

/* A tunnel's POST ends as a client of its own, but its socket lives on in
 * the GET's connection (the GET's session cookie, set before the POST could
 * join it): the GET's client takes the socket over, and its bound counts
 * what comes on it. True when gone was such a POST and its socket moved.
 * Call with clients_lock held. */
bool tunnel_join(RtspServer *srv, GstRTSPClient *client, ClientInfo &gone)
{
    if (!gone.sock || gone.closing)
        return false;
    auto *get = open_get(srv, client);
    if (!get)
        return false;
    ClientInfo &ci = get->second;
    ci.post_sock = gone.sock;
    gone.sock = nullptr;
    ci.rx_at_answer = 0;
    ci.answered_ms = cam_now_ms();
    return true;
}

/* GStreamer hands a tunnel's POST over to its GET some time after the POST's
 * head came: until then the POST is a client of its own, and an answer sent
 * on it reaches no one (the client reads the GET only). A POST that must be
 * answered before the hand-over is answered on its GET: the one that came
 * first from the same address, and is not yet joined. */
GstRTSPClient *tunnel_answerer(RtspServer *srv, GstRTSPClient *client)
{
    ClientInfo *post = client_info(srv, client);
    auto *get = post && !post->post_sock ? open_get(srv, client) : nullptr;
    if (!get || get->second.closing || get->second.id > post->id || get->second.addr != post->addr)
        return client;
    return get->first;
}

} // namespace spook_rtsp
