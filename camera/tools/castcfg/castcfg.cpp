// castcfg: writes /tmp/spook.conf, the whole configuration of the RTSP
// streaming server, from the camera's stream profiles: the server's heaps, its
// RTSP port and RTP port range, one input per enabled video profile and per
// audio codec, and the RTSP handlers (paths, aliases, properties, the default
// stream and multicast) under which each profile is served.
//
//   castcfg [n]    n (1..10) limits the profiles and multicast entries read
//
// The media daemon runs it before every start of the streaming server. The
// file is written beside its final name and renamed into place, so the server
// never reads a half-written configuration.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <avparam/dbcache.h>
#include <avparam/param.h>
#include <avparam/resolution.h>
#include <cambase/base.h>
#include <camutil/camutil.h>

namespace
{

const char SPOOK_CONF[] = "/tmp/spook.conf";
const int ALIAS_MAX = 20;

/* One enabled profile. Begins with next and prev like every list node. */
struct Setting {
    Setting *next;
    Setting *prev;
    ProfileParam profile;
};

struct CastConfig {
    int profile_count = PROFILE_COUNT;
    Setting *settings = nullptr;  /* highest enabled index first */
    const Setting *def = nullptr; /* the default setting */
    int roi_number[PROFILE_COUNT] = {};
    int audio_enabled = 0;
    int audio_codec = 0;
    int rtsp_port = 0, rtp_start = 0, rtp_end = 0;
    MulticastParam multicast[MULTICAST_COUNT] = {};
};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char small[256];
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0)
        return {};
    if ((size_t)n < sizeof small)
        return std::string(small, n);
    std::string out(n + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(out.data(), out.size(), fmt, ap);
    va_end(ap);
    out.resize(n);
    return out;
}

/* "castcfg [n]": n counts only as a whole number 1..10. */
int profile_count_arg(int argc, char **argv)
{
    if (argc != 2)
        return PROFILE_COUNT;
    return (int)cam_parse_int(argv[1], 1, 10).value_or(PROFILE_COUNT);
}

/* ---- values that reach the server ------------------------------------------ */

/* A stored number the server needs in range: the whole text must be a decimal
 * number from lo to hi. Anything else (empty, "1.2.3.4", "80x", 70000) is
 * replaced by the factory value, with a line naming the key, so that one bad
 * setting never turns the whole server off. */
int checked_number(const char *group, const char *field, long lo, long hi, int factory)
{
    char buf[DB_BUF_SIZE];
    buf_zero(buf, sizeof buf);
    const char *text = db_get_field(buf, field, group);
    if (text && isdigit((unsigned char)text[0]))
        if (auto v = cam_parse_int(text, lo, hi))
            return (int)*v;
    cam_syslog(LOG_ERR, "castcfg: %s.%s=\"%s\" is not a number from %ld to %ld; using %d", group,
               field, text ? text : "", lo, hi, factory);
    return factory;
}

/* Factory values of the settings castcfg checks (etc/nvram.default). */
const int FACTORY_RTSP_PORT = 554;
const int FACTORY_RTP_START = 50000, FACTORY_RTP_END = 50999;
const int FACTORY_MULTICAST_TTL = 15;
int factory_multicast_port(int n, bool audio)
{
    return 51000 + 4 * n + (audio ? 2 : 0);
}

void check_ports(CastConfig *cc)
{
    cc->rtsp_port = checked_number("Network.RTSP", "Port", 1, 65535, FACTORY_RTSP_PORT);
    cc->rtp_start = checked_number("Network.RTP", "StartPort", 1, 65535, FACTORY_RTP_START);
    cc->rtp_end = checked_number("Network.RTP", "EndPort", 1, 65535, FACTORY_RTP_END);
    if (cc->rtp_start > cc->rtp_end) {
        cam_syslog(
            LOG_ERR,
            "castcfg: Network.RTP.StartPort %d is above Network.RTP.EndPort %d; using %d to %d",
            cc->rtp_start, cc->rtp_end, FACTORY_RTP_START, FACTORY_RTP_END);
        cc->rtp_start = FACTORY_RTP_START;
        cc->rtp_end = FACTORY_RTP_END;
    }
}

void check_multicast(MulticastParam *mc, int n)
{
    char group[32];
    snprintf(group, sizeof group, "Network.RTP.R%d", n);
    mc->video_port = checked_number(group, "VideoPort", 1, 65535, factory_multicast_port(n, false));
    mc->audio_port = checked_number(group, "AudioPort", 1, 65535, factory_multicast_port(n, true));
    mc->ttl = checked_number(group, "TTL", 1, 255, FACTORY_MULTICAST_TTL);
}

int collect(CastConfig *cc)
{
    SensorParam sensor = {};
    ProfileParam def = {};
    param_get_sensor(&sensor);
    param_get_profile(&def, PROFILE_DEFAULT_INDEX);

    int next_roi = 0;
    for (int i = 0; i < cc->profile_count; i++) {
        ProfileParam p = {};
        if (param_get_profile(&p, i) != 0 || !p.enabled)
            continue;
        if (p.roi)
            cc->roi_number[i] = next_roi++;
        Setting *s = (Setting *)calloc(1, sizeof *s);
        if (!s) {
            printf("alloc Setting fail\n");
            return -1;
        }
        s->profile = p;
        s->next = cc->settings;
        if (cc->settings)
            cc->settings->prev = s;
        cc->settings = s;
        if (p.enc == def.enc && p.width == def.width && p.height == def.height)
            cc->def = s;
    }
    if (!cc->def)
        cc->def = cc->settings;

    param_get_audio(&cc->audio_enabled, &cc->audio_codec);
    check_ports(cc);
    for (int n = 0; n < cc->profile_count; n++) {
        param_get_multicast(&cc->multicast[n], n);
        if (cc->multicast[n].valid)
            check_multicast(&cc->multicast[n], n);
    }
    return 0;
}

const char *video_format_word(int enc)
{
    switch (enc) {
    case VIDEO_CODEC_MPEG4:
        return "mpeg4";
    case VIDEO_CODEC_MJPEG:
        return "mjpeg";
    case VIDEO_CODEC_H264:
        return "h264";
    }
    return "";
}

void audio_format(int codec, const char **word, int *call)
{
    *call = 201;
    switch (codec) {
    case AUDIO_CODEC_G711:
        *word = "g711u";
        return;
    case AUDIO_CODEC_G726_24K:
        *word = "g726-24";
        return;
    case AUDIO_CODEC_G726_32K:
        *word = "g726-32";
        return;
    case AUDIO_CODEC_AAC:
        *word = "aac";
        *call = 203;
        return;
    }
    *word = "";
}

/* ---- handler pieces ------------------------------------------------------ */

struct BasePaths {
    const char *path[2];
    const char *prefix;
};

BasePaths base_paths(int enc)
{
    switch (enc) {
    case VIDEO_CODEC_MJPEG:
        return {{"/mjpg/video.mjpg", "/mjpg/1/video.mjpg"}, "/jp"};
    case VIDEO_CODEC_H264:
        return {{"/h264/media.amp", "/h264/1/media.amp"}, "/h264"};
    }
    return {{"/mpeg4/media.amp", "/mpeg4/1/media.amp"}, "/mp"};
}

/* The size named the other way under the other video standard family:
 * vga with 4cif, qvga with cif, qqvga with qcif. 0 when there is none. */
int alternate_format(int format)
{
    static const int triples[][3] = {{11, 5, 4}, {12, 7, 6}, {13, 9, 8}};
    for (const auto &t : triples) {
        if (format == t[0])
            return t[1];
        if (format == t[1] || format == t[2])
            return t[0];
    }
    return 0;
}

std::string alias_lines(const CastConfig &cc, const ProfileParam &p)
{
    int count = 0;
    std::string out;
    auto add = [&](const std::string &alias) {
        if (count >= ALIAS_MAX)
            return;
        out += "\tAlias \"" + alias + "\";\n";
        count++;
    };

    BasePaths base = base_paths(p.enc);
    printf("resolution %dx%d\n", p.width, p.height);
    int fmt = resolution_get_format(p.width, p.height);
    int alt = alternate_format(fmt);

    const char *name = nullptr, *text = nullptr, *alt_name = nullptr;
    resolution_get_str1(0, p.width, p.height, &name);
    resolution_get_str2(0, p.width, p.height, &text);
    if (alt)
        resolution_get_str1(alt, 0, 0, &alt_name);

    for (const char *path : base.path)
        for (const char *value : {name, text, alt_name})
            if (value)
                add(format("%s?resolution=%s", path, value));
    for (const char *value : {name, alt_name})
        if (value)
            add(format("%s%s", base.prefix, value));
    if (cc.def && p.width == cc.def->profile.width)
        for (const char *path : base.path)
            add(path);
    return out;
}

std::string resolution_line(const CastConfig &cc, const ProfileParam &p)
{
    if (p.roi)
        return "";
    std::string out = "\tPathProperty \"resolution\" \"";
    const char *const *entry = resolution_get_group_w_h(p.width, p.height);
    for (bool first = true; entry && **entry; entry++, first = false) {
        if (!first)
            out += ",";
        out += *entry;
    }
    out += format("\" %d;\n", cc.def && p.width == cc.def->profile.width ? 1 : 0);
    return out;
}

std::string multicast_lines(const CastConfig &cc, const ProfileParam &p)
{
    for (int n = 0; n < cc.profile_count; n++) {
        const MulticastParam &mc = cc.multicast[n];
        if (!mc.valid || mc.profile != p.index + 1)
            continue;
        std::string out = format("\tMulticast 0 %d \"%s\" %d %d;\n", mc.always_multicast,
                                 mc.video_addr, mc.ttl, mc.video_port);
        if (cc.audio_enabled)
            out += format("\tMulticast 1 %d \"%s\" %d %d;\n", mc.always_multicast, mc.audio_addr,
                          mc.ttl, mc.audio_port);
        return out;
    }
    return "";
}

std::string handler_blocks(const CastConfig &cc, const Setting *s)
{
    const ProfileParam &p = s->profile;
    const char *codec = codec_type_name(p.enc);
    std::string track = format("\tTrack \"profile%d\";\n", p.index);
    std::string codec_line =
        format("\tPathProperty \"videocodec\" \"%s\" %d;\n", codec ? codec : "",
               cc.def && p.enc == cc.def->profile.enc ? 1 : 0);
    std::string res = resolution_line(cc, p);
    std::string roi =
        p.roi ? format("\tPathProperty \"roi\" \"%d\" 0;\n", cc.roi_number[p.index]) : "";
    std::string def = s == cc.def ? "\tDefault 1;\n" : "";
    std::string audio_track = cc.audio_enabled ? "\tTrack \"audio0\";\n" : "";
    std::string mcast = multicast_lines(cc, p);
    std::string aliases =
        p.roi ? format("\tAlias \"/roi%d\";\n", cc.roi_number[p.index]) : alias_lines(cc, p);
    const std::string start = "RTSP-Handler Live {\n\tPath \"/media.amp\";\n";

    if (cc.audio_enabled)
        return start + aliases + codec_line + res + roi + "\tPathProperty \"audio\" \"1\" 1;\n" +
               def + track + audio_track + mcast + "}\n\n" + start + codec_line + res + roi +
               "\tPathProperty \"audio\" \"0\" 0;\n" + track + "}\n\n";
    return start + aliases + codec_line + res + roi + "\tPathProperty \"audio\" \"0\" 1;\n" + def +
           track + mcast + "}\n\n";
}

std::string render(const CastConfig &cc)
{
    std::string out =
        "FrameHeap 50 0;\nFrameHeap 150 200;\nFrameHeap 8 1706;\nFrameHeap 10 22000;\n";
    out += format("Port %d;\n\n", cc.rtsp_port);
    out += format("RtpRange %d %d;\n\n", cc.rtp_start, cc.rtp_end);

    const char *input = "Input External { \n\tFormat \"%s\";\n\tCallNumber %d;\n\tFramerate %s;\n"
                        "\tOutput %s;\n}\n\n";
    for (const Setting *s = cc.settings; s; s = s->next)
        out += format(input, video_format_word(s->profile.enc), 100 + s->profile.index,
                      "1001 30000", format("profile%d", s->profile.index).c_str());
    if (cc.audio_enabled) {
        const char *word;
        int call;
        audio_format(cc.audio_codec, &word, &call);
        out += format(input, word, call, "1 8000", "audio0");
        out += format(input, "amr", 202, "1 8000", "amr_output");
    }

    for (const Setting *s = cc.settings; s; s = s->next)
        out += handler_blocks(cc, s);

    for (const Setting *s = cc.settings; s; s = s->next) {
        const ProfileParam &p = s->profile;
        if (p.enc != VIDEO_CODEC_MPEG4 || (p.width != 160 && p.width != 176))
            continue;
        out += format("RTSP-Handler Live {\n\tPath \"/3gpp\" ;\n\tAlias \"/mpeg4/media.3gp\";\n"
                      "\tTrack \"profile%d\";\n%s}\n\n",
                      p.index, cc.audio_enabled ? "\tTrack \"amr_output\";\n" : "");
    }
    return out;
}

/* Writes text beside path and renames it into place: a reader sees the old
 * file or the new one, never a part. */
int write_file_atomic(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        printf("Can't open file %s\n", path.c_str());
        return -1;
    }
    fchmod(fd, 0644);
    FILE *f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        unlink(tmp.c_str());
        printf("Can't open file %s\n", path.c_str());
        return -1;
    }
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = (fflush(f) == 0) && ok;
    ok = (fsync(fileno(f)) == 0) && ok;
    ok = (fclose(f) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        printf("Can't write file %s\n", path.c_str());
        return -1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    CastConfig cc;
    cc.profile_count = profile_count_arg(argc, argv);
    param_init();
    int rc = collect(&cc);
    if (rc == 0)
        rc = write_file_atomic(cam_path(SPOOK_CONF), render(cc));
    linklist_free(&cc.settings);
    param_exit();
    /* A configuration that could not be written is a failure, not a result. */
    return rc == 0 ? 0 : 1;
}
