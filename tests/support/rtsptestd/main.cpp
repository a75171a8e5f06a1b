// rtsptestd: an RTSP test server for the viewer's media source.
//
// Serves synthetic streams (SMPTE bars, a tone) with GStreamer's RTSP server
// on up to three ports: plain RTSP, a second plain port for the RTSP-over-HTTP
// tunnel, and a TLS port for the tunnel over TLS (one server object cannot
// serve plain and TLS clients, so each port has its own). It logs, one line
// each, every request that matters to a test: the transport a client set up
// with, the authentication scheme it answered with, and TEARDOWN.
//
//   rtsptestd [--address A] --port N [--http-port N] [--tls-port N --cert PEM --key PEM]
//             [--user U --password P [--auth digest|basic|both]]
//             [--multicast] [--log FILE]
//
// Mount points: /h264, /mpeg4, /mjpeg, /mjpeg360 (video; the second 360 wide), /pcmu, /g726 (audio,
// 8 kHz), /h264-pcmu and /mpeg4-g726 (both), /h264-aac and /h264-aac16 (H.264 with AAC in
// MPEG4-GENERIC, at 8 and 16 kHz). Every tone is 1 kHz. The log's first line is "ready". It listens
// on 127.0.0.1 unless told another address; with --multicast the streams may also be set up for
// multicast (239.255.42.0/26).
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>

namespace
{

struct Options {
    std::string address = "127.0.0.1";
    int port = 0;
    int http_port = 0;
    int tls_port = 0;
    std::string cert, key;
    std::string user, password;
    std::string auth = "digest";
    bool multicast = false;
    std::string log_path;
};

FILE *log_file = stdout;
GMainLoop *g_loop = nullptr;

void log_line(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
void log_line(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(log_file, fmt, ap);
    va_end(ap);
    fputc('\n', log_file);
    fflush(log_file);
}

/* Video at a small size and rate: the tests run beside seven other builds. */
#define BARS_AT(width)                                                                             \
    "videotestsrc is-live=true pattern=smpte ! "                                                   \
    "video/x-raw,format=I420,width=" width ",height=240,framerate=15/1"
#define BARS BARS_AT("320")
#define TONE                                                                                       \
    "audiotestsrc is-live=true wave=sine freq=1000 samplesperbuffer=320 ! "                        \
    "audio/x-raw,format=S16LE,rate=8000,channels=1"

/* One slice per frame and the parameter sets in front of every IDR, as the
 * camera sends them. */
#define H264                                                                                       \
    BARS " ! x264enc tune=zerolatency speed-preset=ultrafast threads=1 key-int-max=15 ! "          \
         "video/x-h264,profile=baseline ! rtph264pay name=pay%d pt=96 config-interval=-1"
#define MPEG4                                                                                      \
    BARS " ! avenc_mpeg4 name=mp4enc gop-size=15 bitrate=400000 max-bframes=0 ! "                  \
         "rtpmp4vpay name=pay%d pt=97 config-interval=1"
#define MJPEG BARS " ! jpegenc quality=60 ! rtpjpegpay name=pay%d"
/* A width that is not a multiple of 16: picture conversion pads its rows. */
#define MJPEG360 BARS_AT("360") " ! jpegenc quality=60 ! rtpjpegpay name=pay%d"
#define PCMU TONE " ! mulawenc ! rtppcmupay name=pay%d"
/* rtpg726pay keeps the encoder's most-significant-first packing under the
 * name "G726-32" (force-aal2), which is how the camera packs it. */
#define G726 TONE " ! avenc_g726 bitrate=32000 ! rtpg726pay name=pay%d max-ptime=40000000"
/* AAC LC, mono; the SDP's config tells the rate. */
#define AAC_AT(rate)                                                                               \
    "audiotestsrc is-live=true wave=sine freq=1000 samplesperbuffer=1024 ! "                       \
    "audio/x-raw,rate=" rate ",channels=1 ! audioconvert ! avenc_aac bitrate=32000 ! "             \
    "rtpmp4gpay name=pay%d"
#define AAC8 AAC_AT("8000")
#define AAC16 AAC_AT("16000")

struct Mount {
    const char *path;
    const char *first;
    const char *second; /* nullptr: one stream */
};

const Mount kMounts[] = {
    {"/h264", H264, nullptr},         {"/mpeg4", MPEG4, nullptr},   {"/mjpeg", MJPEG, nullptr},
    {"/mjpeg360", MJPEG360, nullptr}, {"/pcmu", PCMU, nullptr},     {"/g726", G726, nullptr},
    {"/h264-pcmu", H264, PCMU},       {"/mpeg4-g726", MPEG4, G726}, {"/h264-aac", H264, AAC8},
    {"/h264-aac16", H264, AAC16},
};

std::string launch_line(const Mount &m)
{
    char a[1024], b[1024] = "";
    snprintf(a, sizeof a, m.first, 0);
    if (m.second)
        snprintf(b, sizeof b, m.second, 1);
    std::string line = std::string("( ") + a;
    if (m.second)
        line += std::string(" ") + b;
    return line + " )";
}

/* What a client's request shows of its transport and its tunnel. */
const char *transport_name(GstRTSPClient *client, const GstRTSPMessage *req, bool tls)
{
    GstRTSPConnection *conn = gst_rtsp_client_get_connection(client);
    if (conn && gst_rtsp_connection_is_tunneled(conn))
        return tls ? "HTTPS" : "HTTP";
    gchar *value = nullptr;
    gst_rtsp_message_get_header(req, GST_RTSP_HDR_TRANSPORT, &value, 0);
    std::string t = value ? value : "";
    for (char &c : t)
        c = (char)g_ascii_tolower(c);
    if (t.find("multicast") != std::string::npos)
        return "MULTICAST";
    if (t.find("rtp/avp/tcp") != std::string::npos)
        return "TCP";
    return "UDP";
}

const char *request_path(GstRTSPContext *ctx)
{
    return ctx->uri && ctx->uri->abspath ? ctx->uri->abspath : "?";
}

const char *auth_scheme(GstRTSPContext *ctx)
{
    gchar *value = nullptr;
    gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_AUTHORIZATION, &value, 0);
    if (!value)
        return "none";
    if (g_ascii_strncasecmp(value, "digest ", 7) == 0)
        return "Digest";
    if (g_ascii_strncasecmp(value, "basic ", 6) == 0)
        return "Basic";
    return "other";
}

GstRTSPStatusCode on_describe(GstRTSPClient *, GstRTSPContext *ctx, gpointer)
{
    log_line("DESCRIBE %s auth=%s", request_path(ctx), auth_scheme(ctx));
    return GST_RTSP_STS_OK;
}

GstRTSPStatusCode on_setup(GstRTSPClient *client, GstRTSPContext *ctx, gpointer tls)
{
    log_line("SETUP %s transport=%s auth=%s", request_path(ctx),
             transport_name(client, ctx->request, tls != nullptr), auth_scheme(ctx));
    return GST_RTSP_STS_OK;
}

GstRTSPStatusCode on_teardown(GstRTSPClient *, GstRTSPContext *ctx, gpointer)
{
    log_line("TEARDOWN %s", request_path(ctx));
    return GST_RTSP_STS_OK;
}

void on_client(GstRTSPServer *, GstRTSPClient *client, gpointer tls)
{
    /* Interleaved packets go out as they come: with Nagle's algorithm the
     * first packets after the PLAY answer wait for the client's delayed
     * acknowledgement of it (40 ms and more), as a camera's server does not
     * make its viewers wait. */
    GstRTSPConnection *conn = gst_rtsp_client_get_connection(client);
    if (GSocket *s = conn ? gst_rtsp_connection_get_read_socket(conn) : nullptr)
        g_socket_set_option(s, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
    g_signal_connect(client, "pre-describe-request", G_CALLBACK(on_describe), tls);
    g_signal_connect(client, "pre-setup-request", G_CALLBACK(on_setup), tls);
    g_signal_connect(client, "pre-teardown-request", G_CALLBACK(on_teardown), tls);
}

/* The MPEG-4 encoder of this GStreamer release stamps its output with an
 * invalid time, which stalls every synchronising sink behind it. Without
 * B-frames its output comes in input order, one frame per picture, so each
 * output frame takes the time of the picture it was made from. */
GstPadProbeReturn remember_time(GstPad *, GstPadProbeInfo *info, gpointer q)
{
    GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
    g_async_queue_push((GAsyncQueue *)q, new GstClockTime(GST_BUFFER_PTS(b)));
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn restore_time(GstPad *, GstPadProbeInfo *info, gpointer q)
{
    auto *t = (GstClockTime *)g_async_queue_try_pop((GAsyncQueue *)q);
    if (!t)
        return GST_PAD_PROBE_OK;
    GstBuffer *b = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_BUFFER_PTS(b) = GST_BUFFER_DTS(b) = *t;
    delete t;
    GST_PAD_PROBE_INFO_DATA(info) = b;
    return GST_PAD_PROBE_OK;
}

void free_time_queue(gpointer q)
{
    while (auto *t = (GstClockTime *)g_async_queue_try_pop((GAsyncQueue *)q))
        delete t;
    g_async_queue_unref((GAsyncQueue *)q);
}

/* Each packet goes out as it is made, as a camera sends it. The server
 * makes its sinks as transports start playing and has them wait for each
 * packet's time on the clock; the first frame, made when the DESCRIBE
 * prepared the stream, then waited for up to a frame and the pipeline's
 * latency (87 ms at 15 fps) after PLAY, which a client took for that much
 * delay to its first picture. */
void keep_unsynced(GObject *sink, GParamSpec *, gpointer)
{
    gboolean sync = FALSE;
    g_object_get(sink, "sync", &sync, NULL);
    if (sync)
        g_object_set(sink, "sync", FALSE, NULL);
}

void on_element_added(GstBin *, GstElement *e, gpointer)
{
    if (!GST_OBJECT_FLAG_IS_SET(e, GST_ELEMENT_FLAG_SINK))
        return;
    keep_unsynced(G_OBJECT(e), nullptr, nullptr);
    g_signal_connect(e, "notify::sync", G_CALLBACK(keep_unsynced), nullptr);
}

void on_media_configure(GstRTSPMediaFactory *, GstRTSPMedia *media, gpointer)
{
    {
        GstElement *element = gst_rtsp_media_get_element(media);
        if (GstObject *pipeline = gst_object_get_parent(GST_OBJECT(element))) {
            g_signal_connect(pipeline, "element-added", G_CALLBACK(on_element_added), nullptr);
            gst_object_unref(pipeline);
        }
        gst_object_unref(element);
    }
    GstElement *bin = gst_rtsp_media_get_element(media);
    GstElement *enc = gst_bin_get_by_name(GST_BIN(bin), "mp4enc");
    if (enc) {
        GAsyncQueue *q = g_async_queue_new();
        GstPad *in = gst_element_get_static_pad(enc, "sink");
        GstPad *out = gst_element_get_static_pad(enc, "src");
        gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, remember_time, g_async_queue_ref(q),
                          free_time_queue);
        gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, restore_time, q, free_time_queue);
        gst_object_unref(in);
        gst_object_unref(out);
        gst_object_unref(enc);
    }
    gst_object_unref(bin);
}

GstRTSPAuth *make_auth(const Options &o, GTlsCertificate *cert)
{
    if (o.user.empty() && !cert)
        return nullptr;
    GstRTSPAuth *auth = gst_rtsp_auth_new();
    if (cert)
        gst_rtsp_auth_set_tls_certificate(auth, cert);
    if (o.user.empty()) {
        /* TLS only: everyone may play. */
        GstRTSPToken *anon =
            gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "user", NULL);
        gst_rtsp_auth_set_default_token(auth, anon);
        gst_rtsp_token_unref(anon);
        return auth;
    }
    GstRTSPToken *token =
        gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "user", NULL);
    int methods = 0;
    if (o.auth == "digest" || o.auth == "both") {
        gst_rtsp_auth_add_digest(auth, o.user.c_str(), o.password.c_str(), token);
        methods |= GST_RTSP_AUTH_DIGEST;
    }
    if (o.auth == "basic" || o.auth == "both") {
        gchar *basic = gst_rtsp_auth_make_basic(o.user.c_str(), o.password.c_str());
        gst_rtsp_auth_add_basic(auth, basic, token);
        g_free(basic);
        methods |= GST_RTSP_AUTH_BASIC;
    }
    gst_rtsp_auth_set_supported_methods(auth, (GstRTSPAuthMethod)methods);
    gst_rtsp_token_unref(token);
    return auth;
}

GstRTSPMountPoints *make_mounts(const Options &o)
{
    GstRTSPMountPoints *mounts = gst_rtsp_mount_points_new();
    GstRTSPAddressPool *pool = nullptr;
    if (o.multicast) {
        pool = gst_rtsp_address_pool_new();
        gst_rtsp_address_pool_add_range(pool, "239.255.42.0", "239.255.42.63", 41000, 41999, 1);
    }
    for (const Mount &m : kMounts) {
        GstRTSPMediaFactory *f = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(f, launch_line(m).c_str());
        g_signal_connect(f, "media-configure", G_CALLBACK(on_media_configure), nullptr);
        GstRTSPLowerTrans protocols =
            (GstRTSPLowerTrans)(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP);
        if (pool) {
            gst_rtsp_media_factory_set_address_pool(f, pool);
            protocols = (GstRTSPLowerTrans)(protocols | GST_RTSP_LOWER_TRANS_UDP_MCAST);
        }
        gst_rtsp_media_factory_set_protocols(f, protocols);
        /* Multicast clients share one pipeline; unicast ones get their own. */
        gst_rtsp_media_factory_set_shared(f, o.multicast);
        if (!o.user.empty() || !o.cert.empty()) {
            gst_rtsp_media_factory_add_role(
                f, "user", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, NULL);
        }
        gst_rtsp_mount_points_add_factory(mounts, m.path, f);
    }
    if (pool)
        g_object_unref(pool);
    return mounts;
}

GstRTSPServer *start_server(const std::string &address, int port, GstRTSPMountPoints *mounts,
                            GstRTSPAuth *auth, bool tls)
{
    GstRTSPServer *srv = gst_rtsp_server_new();
    gst_rtsp_server_set_address(srv, address.c_str());
    std::string p = std::to_string(port);
    gst_rtsp_server_set_service(srv, p.c_str());
    gst_rtsp_server_set_mount_points(srv, mounts);
    if (auth)
        gst_rtsp_server_set_auth(srv, auth);
    g_signal_connect(srv, "client-connected", G_CALLBACK(on_client), tls ? srv : nullptr);
    if (gst_rtsp_server_attach(srv, nullptr) == 0) {
        fprintf(stderr, "rtsptestd: cannot listen on port %d\n", port);
        exit(1);
    }
    return srv;
}

gboolean on_signal(gpointer)
{
    g_main_loop_quit(g_loop);
    return G_SOURCE_REMOVE;
}

int usage()
{
    fprintf(stderr, "usage: rtsptestd [--address A] --port N [--http-port N] [--tls-port N --cert "
                    "PEM --key PEM]"
                    " [--user U --password P [--auth digest|basic|both]] [--multicast]"
                    " [--log FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    gst_init(&argc, &argv);
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--multicast") {
            o.multicast = true;
            continue;
        }
        if (!(v = next()))
            return usage();
        if (a == "--address")
            o.address = v;
        else if (a == "--port")
            o.port = atoi(v);
        else if (a == "--http-port")
            o.http_port = atoi(v);
        else if (a == "--tls-port")
            o.tls_port = atoi(v);
        else if (a == "--cert")
            o.cert = v;
        else if (a == "--key")
            o.key = v;
        else if (a == "--user")
            o.user = v;
        else if (a == "--password")
            o.password = v;
        else if (a == "--auth")
            o.auth = v;
        else if (a == "--log")
            o.log_path = v;
        else
            return usage();
    }
    if (o.port <= 0 || (o.tls_port > 0 && (o.cert.empty() || o.key.empty())) ||
        (o.auth != "digest" && o.auth != "basic" && o.auth != "both"))
        return usage();
    if (!o.log_path.empty()) {
        log_file = fopen(o.log_path.c_str(), "a");
        if (!log_file) {
            perror(o.log_path.c_str());
            return 1;
        }
    }

    g_loop = g_main_loop_new(nullptr, FALSE);
    GstRTSPMountPoints *mounts = make_mounts(o);
    GstRTSPAuth *plain_auth = make_auth(o, nullptr);
    GstRTSPServer *plain = start_server(o.address, o.port, mounts, plain_auth, false);
    GstRTSPServer *http =
        o.http_port > 0 ? start_server(o.address, o.http_port, mounts, plain_auth, false) : nullptr;
    GstRTSPServer *tls = nullptr;
    GstRTSPAuth *tls_auth = nullptr;
    if (o.tls_port > 0) {
        GError *err = nullptr;
        GTlsCertificate *cert =
            g_tls_certificate_new_from_files(o.cert.c_str(), o.key.c_str(), &err);
        if (!cert) {
            fprintf(stderr, "rtsptestd: %s\n", err->message);
            return 1;
        }
        tls_auth = make_auth(o, cert);
        g_object_unref(cert);
        tls = start_server(o.address, o.tls_port, mounts, tls_auth, true);
    }
    log_line("ready port=%d http=%d tls=%d", o.port, o.http_port, o.tls_port);

    g_unix_signal_add(SIGTERM, on_signal, nullptr);
    g_unix_signal_add(SIGINT, on_signal, nullptr);
    g_main_loop_run(g_loop);

    log_line("stopped");
    for (GstRTSPServer *s : {plain, http, tls})
        if (s)
            g_object_unref(s);
    for (GstRTSPAuth *a : {plain_auth, tls_auth})
        if (a)
            g_object_unref(a);
    g_object_unref(mounts);
    g_main_loop_unref(g_loop);
    return 0;
}
