// Talk-back: a viewer posts its microphone, encoded, as a request body of
// no stated length that lasts as long as the user talks. The camera's
// loudspeaker is a file here, one per encoding, so a test can decode it.
#include "camweb.h"

#include <cstring>
#include <strings.h>

namespace camweb
{

namespace
{

struct TalkbackType {
    const char *contentType;
    const char *file;
};

constexpr TalkbackType kTypes[] = {
    {"audio/basic", "/tmp/talkback.ulaw"},       // G.711 µ-law
    {"audio/32KADPCM", "/tmp/talkback.g726-32"}, // G.726 at 32 kbit/s
    {"audio/G723", "/tmp/talkback.g726-24"},     // G.726 at 24 kbit/s
};

} // namespace

const char *talkback_file(std::string_view contentType)
{
    for (const TalkbackType &t : kTypes)
        if (contentType.size() == strlen(t.contentType) &&
            strncasecmp(contentType.data(), t.contentType, contentType.size()) == 0)
            return t.file;
    return nullptr;
}

CgiReply talkback_cgi(const HttpRequest &req)
{
    CgiReply r;
    const std::string *type = req.header("Content-Type");
    const char *file = type ? talkback_file(*type) : nullptr;
    if (req.method != "POST") {
        r.status = 405;
        r.body = "Error: talk-back is posted\n";
    } else if (!file) {
        r.status = 415;
        r.body = "Error: the loudspeaker does not play this audio\n";
    } else {
        r.uploadPath = file;
    }
    return r;
}

} // namespace camweb
