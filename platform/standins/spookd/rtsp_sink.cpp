// spookd, RTSP side as a sink of the link.
#include "rtsp_sink.h"

#include <set>
#include <sys/stat.h>
#include <syslog.h>

#include <cambase/base.h>
#include "rtsp_server.h"
#include "spook_conf.h"

namespace
{

struct RtspSink {
    SpookServer *link;
    RtspServer *rtsp;
    /* Streams that (re)connected: the link told them "running" by the
     * configuration; they get the true state on the next turn of the loop. */
    std::set<int> resync;
};

void sink_stream_open(void *priv, int call)
{
    RtspSink *s = (RtspSink *)priv;
    rtsp_server_set_present(s->rtsp, call, true);
    s->resync.insert(call);
    rtsp_server_wake(s->rtsp);
}

void sink_stream_close(void *priv, int call)
{
    rtsp_server_set_present(((RtspSink *)priv)->rtsp, call, false);
}

void sink_video_frame(void *priv, const SpookFrame *f)
{
    RtspSink *s = (RtspSink *)priv;
    bool key = f->has_header ? f->header.key == 1 : true;
    /* the header's time is the notice's, taken as the frame left its encoder */
    int64_t captured_us =
        f->has_header ? (int64_t)f->header.sec * 1000000 + f->header.usec : (int64_t)-1;
    rtsp_server_push(s->rtsp, f->call, f->data, f->length, key, captured_us);
}

void sink_audio_frame(void *priv, int call, const uint8_t *data, size_t n)
{
    RtspSink *s = (RtspSink *)priv;
    rtsp_server_push(s->rtsp, call, data, n, true);
}

/* In the link's thread whenever the RTSP side has notices. */
void sink_notices_ready(void *priv)
{
    RtspSink *s = (RtspSink *)priv;
    for (const RtspNotice &n : rtsp_server_take_notices(s->rtsp)) {
        /* a stream not connected yet learns its state when it registers */
        if (n.kind == RtspNotice::running)
            spook_set_running(s->link, n.call, n.value);
        else
            spook_request_key(s->link, n.call);
    }
    std::set<int> resync;
    resync.swap(s->resync);
    for (int call : resync)
        spook_set_running(s->link, call, rtsp_server_watched(s->rtsp, call));
}

void sink_destroy(void *priv)
{
    RtspSink *s = (RtspSink *)priv;
    rtsp_server_destroy(s->rtsp);
    delete s;
}

const SpookSinkOps rtsp_ops = {
    .name = "rtsp",
    .stream_open = sink_stream_open,
    .record = nullptr,
    .video_frame = sink_video_frame,
    .audio_frame = sink_audio_frame,
    .stream_close = sink_stream_close,
    .destroy = sink_destroy,
};

} // namespace

const SpookSinkOps *rtsp_sink_ops(void)
{
    return &rtsp_ops;
}

void *rtsp_sink_create(SpookServer *srv, const SpookConf &conf, std::string *err)
{
    RtspServer *rtsp = rtsp_server_create(conf, err);
    if (!rtsp)
        return nullptr;
    RtspSink *s = new RtspSink{srv, rtsp, {}};
    if (spook_poll_add(srv, rtsp_server_notice_fd(rtsp), sink_notices_ready, s) != 0) {
        *err = "cannot wait for the RTSP side's notices";
        sink_destroy(s);
        return nullptr;
    }
    return s;
}

int rtsp_conf_add_own(SpookConf *conf, std::string *err)
{
    std::vector<std::string> warnings;
    int rc = 0;
    std::string own = cam_path("/etc/spookd.conf");
    struct stat st;
    if (stat(own.c_str(), &st) == 0) {
        if (st.st_mode & 077)
            cam_syslog(LOG_ERR, "spookd: %s may hold passwords and is readable by others",
                       own.c_str());
        rc = spook_conf_load(own, conf, err, &warnings);
    }
    for (const std::string &w : warnings)
        cam_syslog(LOG_ERR, "spookd: %s", w.c_str());
    return rc;
}
