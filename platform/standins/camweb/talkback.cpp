// Talk-back: a viewer posts its microphone, encoded, as a request body of
// no stated length that lasts as long as the user talks (or of a stated
// one). The camera's loudspeaker is a file here, one per encoding, so a test
// can decode it. An upload lasts at most the configured time of audio
// ("Audio.A0.TalkBackMaxSeconds") and comes at its encoding's rate.
#include "camweb.h"

#include <cambase/base.h>
#include <nvram/nvram.h>

#include <cstring>
#include <strings.h>

namespace camweb
{

namespace
{

struct TalkbackType {
    const char *contentType;
    const char *file;
    size_t bytesPerSecond;
};

constexpr TalkbackType kTypes[] = {
    {"audio/basic", "/tmp/talkback.ulaw", 8000},       // G.711 µ-law
    {"audio/32KADPCM", "/tmp/talkback.g726-32", 4000}, // G.726 at 32 kbit/s
    {"audio/G723", "/tmp/talkback.g726-24", 3000},     // G.726 at 24 kbit/s
};

const TalkbackType *type_of(std::string_view contentType)
{
    for (const TalkbackType &t : kTypes)
        if (contentType.size() == strlen(t.contentType) &&
            strncasecmp(contentType.data(), t.contentType, contentType.size()) == 0)
            return &t;
    return nullptr;
}

} // namespace

const char *talkback_file(std::string_view contentType)
{
    const TalkbackType *t = type_of(contentType);
    return t ? t->file : nullptr;
}

CgiReply talkback_cgi(const HttpRequest &req)
{
    CgiReply r;
    const std::string *type = req.header("Content-Type");
    const TalkbackType *t = type ? type_of(*type) : nullptr;
    /* 0: unset, or not a number of seconds up to a day */
    long seconds =
        (long)cam_parse_int(nvram_safe_get("Audio.A0.TalkBackMaxSeconds"), 1, 86400).value_or(0);
    if (req.method != "POST") {
        r.status = 405;
        r.body = "Error: talk-back is posted\n";
    } else if (!t) {
        r.status = 415;
        r.body = "Error: the loudspeaker does not play this audio\n";
    } else if (seconds == 0) {
        r.status = 503;
        r.body = "Error: talk-back is not configured\n";
    } else {
        r.uploadPath = t->file;
        r.uploadRate = t->bytesPerSecond;
        r.uploadMaxBytes = static_cast<size_t>(seconds) * t->bytesPerSecond;
    }
    return r;
}

} // namespace camweb
