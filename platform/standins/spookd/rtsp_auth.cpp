// spookd, RTSP side: authentication. The configured method (Basic or
// Digest, GStreamer's checks of the credentials) and, on every connection
// and request, the client limit and the owner of a named session.
#include "rtsp_internal.h"

using namespace spook_rtsp;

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

static gboolean spook_auth_check(GstRTSPAuth *auth, GstRTSPContext *ctx, const gchar *check)
{
    SpookAuthObj *a = (SpookAuthObj *)auth;
    GstRTSPAuthClass *parent = GST_RTSP_AUTH_CLASS(spook_auth_obj_parent_class);
    /* Without users everyone may do everything, as with no authentication. */
    if (a->enforce && !parent->check(auth, ctx, check))
        return FALSE;
    if (g_str_equal(check, GST_RTSP_AUTH_CHECK_CONNECT)) {
        Entered e(a->guard);
        return e.srv && !refused_at_connect(e.srv, ctx);
    }
    if (g_str_equal(check, GST_RTSP_AUTH_CHECK_URL) && ctx->client) {
        Entered e(a->guard);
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
