// spookd, RTSP side: authentication. The configured method (Basic or
// Digest, GStreamer's checks of the credentials) and, on every connection
// and request, the client limit and the owner of a named session.
#include "rtsp_internal.h"

#include <syslog.h>

#include <cambase/base.h>

using namespace spook_rtsp;

/* Failed logins a connection may make; it is closed after the answer to
 * the last. */
static constexpr int FAILED_LOGINS_PER_CONNECTION = 3;

/* ---- authentication: the configured method, plus the connection and request checks - */

typedef struct {
    GstRTSPAuth parent;
    GuardPtr *guard;
    gboolean enforce; /* users and a method are configured */
} SpookAuthObj;

typedef struct {
    GstRTSPAuthClass parent_class;
} SpookAuthObjClass;

G_DEFINE_TYPE(SpookAuthObj, spook_auth_obj, GST_TYPE_RTSP_AUTH)

/* Whether the request carries credentials, and from which address and
 * whether its connection has logged in already; a failure is counted
 * against its connection, which is closed after the answer to its last
 * allowed one. */
static bool credentials_from(RtspServer *srv, GstRTSPContext *ctx, std::string *addr, bool failed,
                             bool *logged_in = nullptr)
{
    gchar *given = nullptr;
    if (gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_AUTHORIZATION, &given, 0) !=
        GST_RTSP_OK)
        return false;
    std::lock_guard<std::mutex> g(srv->clients_lock);
    ClientInfo *ci = client_info(srv, ctx->client);
    if (!ci)
        return false;
    *addr = ci->addr;
    if (logged_in)
        *logged_in = ci->logged_in;
    if (failed && ++ci->failed_logins >= FAILED_LOGINS_PER_CONNECTION)
        ci->end_after_answer = true;
    return true;
}

/* Credentials that did not match (a request without any is only asked for
 * them) count against the address; a connection that keeps failing is
 * closed after its answer. */
static void login_failed(RtspServer *srv, GstRTSPContext *ctx)
{
    std::string addr;
    if (!credentials_from(srv, ctx, &addr, true))
        return;
    if (srv->logins.note_failure_starts_waits(addr, cam_now_ms()))
        cam_syslog(LOG_NOTICE, "spookd: repeated failed logins from %s: its checks are delayed",
                   addr.c_str());
}

/* A request with credentials waits for its turn before they are checked,
 * in this client's own thread: its address's own wait, and while failures
 * pour in its place in the ration of checks. One whose turn is too far off
 * is answered 503 unchecked, and its connection ends. A connection that
 * logged in already has its turn: its requests are a viewer's. False when
 * the request was refused. */
static bool login_turn(RtspServer *srv, GstRTSPContext *ctx)
{
    std::string addr;
    bool logged_in = false;
    if (!credentials_from(srv, ctx, &addr, false, &logged_in) || logged_in)
        return true;
    cam::LoginGuard::Turn t = srv->logins.turn(addr, cam_now_ms());
    if (t.refused) {
        cam_syslog(LOG_DEBUG, "spookd: a login from %s refused unchecked: too many at once",
                   addr.c_str());
        answer(ctx->client, ctx, GST_RTSP_STS_SERVICE_UNAVAILABLE, "Too Many Logins");
        close_later(srv, ctx->client);
        return false;
    }
    if (t.wait_ms > 0)
        cam_sleep_ms(t.wait_ms);
    return true;
}

/* A good login: its connection has logged in, and its address starts
 * anew. */
static void login_passed(RtspServer *srv, GstRTSPContext *ctx)
{
    std::string addr;
    {
        std::lock_guard<std::mutex> g(srv->clients_lock);
        ClientInfo *ci = client_info(srv, ctx->client);
        if (!ci || ci->logged_in)
            return;
        ci->logged_in = true;
        ci->failed_logins = 0;
        addr = ci->addr;
    }
    srv->logins.succeeded(addr, cam_now_ms());
}

static gboolean spook_auth_check(GstRTSPAuth *auth, GstRTSPContext *ctx, const gchar *check)
{
    SpookAuthObj *a = (SpookAuthObj *)auth;
    GstRTSPAuthClass *parent = GST_RTSP_AUTH_CLASS(spook_auth_obj_parent_class);
    /* Every request's first check is of its URL. */
    if (a->enforce && g_str_equal(check, GST_RTSP_AUTH_CHECK_URL) && ctx->client && ctx->request) {
        Entered e(a->guard);
        if (e.srv && !login_turn(e.srv, ctx))
            return FALSE;
    }
    /* Without users everyone may do everything, as with no authentication. */
    if (a->enforce && !parent->check(auth, ctx, check)) {
        /* the check that fails is the one the request is answered 401 by */
        if (ctx->client && ctx->request) {
            Entered e(a->guard);
            if (e.srv)
                login_failed(e.srv, ctx);
        }
        return FALSE;
    }
    if (g_str_equal(check, GST_RTSP_AUTH_CHECK_CONNECT)) {
        Entered e(a->guard);
        return e.srv && !held_at_connect(e.srv, ctx) && !refused_at_connect(e.srv, ctx);
    }
    if (g_str_equal(check, GST_RTSP_AUTH_CHECK_URL) && ctx->client) {
        Entered e(a->guard);
        if (e.srv && a->enforce && !token_user(ctx).empty())
            login_passed(e.srv, ctx);
        return e.srv ? request_allowed(e.srv, ctx) : FALSE;
    }
    return TRUE;
}

static void spook_auth_obj_finalize(GObject *o)
{
    delete ((SpookAuthObj *)o)->guard;
    G_OBJECT_CLASS(spook_auth_obj_parent_class)->finalize(o);
}

static void spook_auth_obj_class_init(SpookAuthObjClass *k)
{
    GST_RTSP_AUTH_CLASS(k)->check = spook_auth_check;
    G_OBJECT_CLASS(k)->finalize = spook_auth_obj_finalize;
}

static void spook_auth_obj_init(SpookAuthObj *a)
{
    a->guard = nullptr;
    a->enforce = FALSE;
}

namespace spook_rtsp
{

GstRTSPAuth *make_auth(RtspServer *srv, const SpookConf &conf)
{
    SpookAuthObj *a = (SpookAuthObj *)g_object_new(spook_auth_obj_get_type(), nullptr);
    a->guard = new GuardPtr(srv->guard);
    GstRTSPAuth *auth = GST_RTSP_AUTH(a);
    if (conf.auth == SpookAuth::none)
        return auth;
    a->enforce = TRUE;
    gst_rtsp_auth_set_supported_methods(auth, conf.auth == SpookAuth::digest ? GST_RTSP_AUTH_DIGEST
                                                                             : GST_RTSP_AUTH_BASIC);
    gst_rtsp_auth_set_realm(auth, conf.realm.c_str());
    for (const SpookUser &u : conf.users) {
        GstRTSPToken *token =
            gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, USER_ROLE,
                               USER_FIELD, G_TYPE_STRING, u.name.c_str(), nullptr);
        if (conf.auth == SpookAuth::digest) {
            gst_rtsp_auth_add_digest(auth, u.name.c_str(), u.password.c_str(), token);
        } else {
            gchar *basic = gst_rtsp_auth_make_basic(u.name.c_str(), u.password.c_str());
            gst_rtsp_auth_add_basic(auth, basic, token);
            g_free(basic);
        }
        gst_rtsp_token_unref(token);
    }
    return auth;
}

} // namespace spook_rtsp
