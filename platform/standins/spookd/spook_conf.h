// spookd, RTSP side: the streaming server's configuration (spook.conf as
// castcfg writes it, plus the server's own settings file) and the choice of
// the handler that serves a request path.
//
// The file is a list of statements ended by ';' and blocks in braces:
//   Port 554;  RtpRange 5000 5999;  FrameHeap a b;
//   Input External { Format "h264"; CallNumber 100; Framerate 1001 30000; Output profile0; }
//   RTSP-Handler Live { Path "/media.amp"; Alias "/h264/media.amp"; Track "profile0";
//                       PathProperty "resolution" "vga,640x480" 1; Default 1;
//                       Multicast 0 1 "239.0.0.1" 16 5560; }
// The server's own settings (never written by castcfg; the file holding a
// password is kept 0600):
//   HttpPort 8080;  Auth "basic"|"digest"|"none";  Realm "camera";  User "name" "password";
//   MaxClients 1000;
// A value out of range drops its line (with a warning), not the whole file;
// a broken Auth or User line does fail it, so that a mistake never serves a
// camera without its passwords.
#pragma once

#include <string>
#include <vector>

enum class SpookCodec {
    none,
    h264,
    mpeg4,
    mjpeg,
    pcmu,
    g726_24,
    g726_32,
    amr,
    aac,
};

/* The codec of an Input's Format word; none for a word the server cannot serve. */
SpookCodec spook_codec_of(const std::string &format);
bool spook_codec_is_video(SpookCodec c);

struct SpookInput {
    std::string format;
    SpookCodec codec = SpookCodec::none;
    int call = -1;
    std::string output; /* the name handlers' Track lines use */
};

struct SpookProperty {
    std::string name;
    std::vector<std::string> values; /* the comma-separated values */
    int preferred = 0;               /* 1: chosen when a request leaves this property out */
};

struct SpookMulticast {
    int audio = 0; /* 0 video, 1 audio */
    int always = 0;
    std::string address; /* an IPv4 literal, checked */
    int ttl = 0;
    int port = 0;
};

struct SpookHandler {
    std::string path;
    std::vector<std::string> aliases;
    std::vector<std::string> tracks; /* Input outputs, video first as written */
    std::vector<SpookProperty> properties;
    bool is_default = false;
    std::vector<SpookMulticast> multicast;
};

enum class SpookAuth { none, basic, digest };

struct SpookUser {
    std::string name;
    std::string password;
};

struct SpookConf {
    int port = 554;
    int rtp_min = 0, rtp_max = 0; /* 0 0: any port */
    int http_port = 0;            /* RTSP-over-HTTP tunnel port; 0: none of its own */
    int max_clients = 1000;       /* RTSP connections at once; more are refused with 503 */
    SpookAuth auth = SpookAuth::none;
    std::string realm = "camera";
    std::vector<SpookUser> users;
    std::vector<SpookInput> inputs;
    std::vector<SpookHandler> handlers;
};

/* Parses text into conf (adding to what it holds). 0, or -1 with a message
 * naming the line in *err (broken syntax, Auth or User). Entries that are
 * well-formed but unusable (a port or TTL out of range, an unknown Format, a
 * multicast address that is not IPv4, a Track with no Input) are dropped
 * with a line in *warnings. */
int spook_conf_parse(const std::string &text, SpookConf *conf, std::string *err,
                     std::vector<std::string> *warnings = nullptr);
/* Reads and parses a file. -1 when it cannot be read or parsed (*err says why). */
int spook_conf_load(const std::string &path, SpookConf *conf, std::string *err,
                    std::vector<std::string> *warnings = nullptr);

const SpookInput *spook_conf_input(const SpookConf &conf, const std::string &output);

/* The handler that serves a request for abspath with the query text (without
 * the '?', possibly empty), or -1. An alias written with a query matches when
 * the request carries those pairs; "/media.amp"-style paths are chosen by
 * their PathProperty values (videocodec, resolution, audio, roi); what the
 * request leaves out goes to the handler preferred for it, and a request
 * without properties to the Default handler. */
int spook_conf_select(const SpookConf &conf, const std::string &abspath, const std::string &query);
