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

/* A tunnel's POST ends as a client of its own, but its socket lives on in
 * the GET's connection (the GET's session cookie, set before the POST could
 * join it): the GET's client takes the socket over, and its bound counts
 * what comes on it. True when gone was such a POST and its socket moved.
 * Call with clients_lock held. */
bool tunnel_join(RtspServer *srv, GstRTSPClient *client, ClientInfo &gone)
{
    GstRTSPConnection *conn = gst_rtsp_client_get_connection(client);
    const gchar *tunnel = conn ? gst_rtsp_connection_get_tunnelid(conn) : nullptr;
    if (!tunnel || !*tunnel || !gone.sock || gone.closing)
        return false;
    for (auto &[other, ci] : srv->clients) {
        GstRTSPConnection *c = other != client && !ci.post_sock && ci.sock
                                   ? gst_rtsp_client_get_connection(other)
                                   : nullptr;
        const gchar *id = c ? gst_rtsp_connection_get_tunnelid(c) : nullptr;
        if (id && g_str_equal(id, tunnel)) {
            ci.post_sock = gone.sock;
            gone.sock = nullptr;
            ci.rx_at_answer = 0;
            ci.answered_ms = cam_now_ms();
            return true;
        }
    }
    return false;
}

} // namespace spook_rtsp
