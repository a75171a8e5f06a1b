// The worker thread: fetches one motion window's settings from the camera's
// web server, then follows its motion-level stream and reports each record
// of its window to the control.
#include <kinmap/kinmap_ctrl.h>

#include <cambase/base.h>
#include <pcwin/inet.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace kinmap
{

std::atomic<int32_t> SharedThreshold{-1};

void MotionThreadParam::SetWindowName(const std::string &name)
{
    std::lock_guard lk(nameLock);
    snprintf(windowName, sizeof windowName, "%s", name.c_str());
}

std::string MotionThreadParam::WindowName()
{
    std::lock_guard lk(nameLock);
    return windowName;
}

char *SplitLine(char *text)
{
    for (char *p = text; *p; p++) {
        if (*p == '\r' || *p == '\n') {
            bool crlf = p[0] == '\r' && p[1] == '\n';
            *p = 0;
            return p + (crlf ? 2 : 1);
        }
    }
    return nullptr;
}

namespace
{

// A number the camera sent, by the one integer reader, as an int in
// [lo, hi]: a value past either end is that end. Text that is no number (or
// none that fits 64 bits) is nothing.
bool read_number(std::string_view text, int lo, int hi, int *out)
{
    const std::optional<long long> v = cam_parse_int(text, LLONG_MIN, LLONG_MAX);
    if (!v)
        return false;
    *out = static_cast<int>(std::clamp<long long>(*v, lo, hi));
    return true;
}

// "name=<number>" at the start of *text, the number running to the next ';'
// or the end; *text moves past its ';'.
bool read_field(std::string_view *text, std::string_view name, int lo, int hi, int *out)
{
    if (text->substr(0, name.size()) != name)
        return false;
    text->remove_prefix(name.size());
    const size_t end = text->find(';');
    if (!read_number(text->substr(0, end), lo, hi, out))
        return false;
    text->remove_prefix(end == std::string_view::npos ? text->size() : end + 1);
    return true;
}

} // namespace

bool ReadLevelRecord(std::string_view line, LevelStreamParser::Record *out)
{
    LevelStreamParser::Record r{};
    if (!read_field(&line, "group=", INT_MIN, INT_MAX, &r.group) ||
        !read_field(&line, "level=", 0, 100, &r.level) ||
        !read_field(&line, "threshold=", 0, 100, &r.threshold))
        return false;
    *out = r;
    return true;
}

bool LevelStreamParser::Push(char byte, Record *out)
{
    if (byte != '\r' && byte != '\n') {
        if (byte == 0)
            return false;
        // Full: the oldest text goes, the newest stays.
        if (used_ == sizeof buffer_ - 1) {
            memmove(buffer_, buffer_ + 1, used_ - 1);
            used_--;
        }
        buffer_[used_++] = byte;
        buffer_[used_] = 0;
        return false;
    }
    // A line end: the held text is one whole line (an empty one when this
    // is the LF of a CR LF).
    bool got = used_ > 0 && ReadLevelRecord(std::string_view(buffer_, used_), out);
    used_ = 0;
    buffer_[0] = 0;
    return got;
}

namespace
{

constexpr const char *kAgent = "TOVIN";
constexpr DWORD kTimeoutMs = 10000;
constexpr size_t kReplyMax = 1023;

LRESULT report(MotionThreadParam *b, WPARAM code)
{
    return SendMessage(b->hwnd, WM_MOTION_STATUS, code, reinterpret_cast<LPARAM>(b));
}

// A CGI name as one path segment: everything but the unreserved characters
// percent-encoded, so a name can never add a path, a query or a fragment.
std::string encode_segment(const char *name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
        unsigned char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The handles of one run, closed in reverse order of opening.
struct Handles {
    HINTERNET session = nullptr, connection = nullptr, request = nullptr;
    void close_request()
    {
        if (request)
            InternetCloseHandle(request);
        request = nullptr;
    }
    ~Handles()
    {
        close_request();
        if (connection)
            InternetCloseHandle(connection);
        if (session)
            InternetCloseHandle(session);
    }
};

// Opens and sends one GET: false when the worker ends here, silently when
// no request could be made, with "not sent" when it could not be sent.
bool send_request(MotionThreadParam *b, Handles &h, const std::string &object, const char *version,
                  DWORD flags)
{
    h.request =
        HttpOpenRequestA(h.connection, "GET", object.c_str(), version, nullptr, nullptr, flags, 0);
    if (!h.request)
        return false;
    if (!HttpSendRequestA(h.request, nullptr, 0, nullptr, 0)) {
        h.close_request();
        report(b, kStatusNotSent);
        return false;
    }
    return true;
}

} // namespace

bool ParseListReply(MotionThreadParam *b, char *reply)
{
    for (char *line = reply; line && *line;) {
        char *next = SplitLine(line);
        if (strstr(line, "401 Unauthorized"))
            return false;
        // "Motion.M<group>.<key>=<value>"
        std::string_view text = line;
        const std::string_view prefix = "Motion.M";
        const size_t dot = text.find('.', prefix.size());
        int group, value;
        if (text.substr(0, prefix.size()) == prefix && dot != std::string_view::npos &&
            read_number(text.substr(prefix.size(), dot - prefix.size()), INT_MIN, INT_MAX,
                        &group)) {
            const std::string_view rest = text.substr(dot + 1);
            if (rest.starts_with("Name=") && rest.size() > 5) {
                // The rest of the line is the name ("Front Door" keeps its
                // space), cut to what the block holds.
                b->group = group;
                b->SetWindowName(std::string(rest.substr(5, kFieldSize - 1)));
            } else if (rest.starts_with("ObjectSize=") &&
                       read_number(rest.substr(11), 0, 100, &value)) {
                b->group = group;
                b->threshold = value;
                SharedThreshold = value;
            }
        }
        line = next;
    }
    return true;
}

void MotionWorker(MotionThreadParam *b)
{
    // Marks the end as the very last act, after the handles are closed.
    struct EndMark {
        MotionThreadParam *b;
        ~EndMark() { b->ended = true; }
    } end_mark{b};
    char reply[kReplyMax + 1] = {};
    Handles h;

    h.session = InternetOpenA(kAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (!h.session) {
        return;
    }
    const int port = (int)cam_parse_int(b->port, 1, 65535).value_or(0); /* 0: no port */
    h.connection = InternetConnectA(h.session, b->host, static_cast<INTERNET_PORT>(port), "", "",
                                    INTERNET_SERVICE_HTTP, 0, 0);
    if (!h.connection || port == 0) {
        return;
    }
    DWORD timeout = kTimeoutMs;
    InternetSetOptionA(h.connection, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout);
    InternetSetOptionA(h.connection, INTERNET_OPTION_SEND_TIMEOUT, &timeout, sizeof timeout);
    InternetSetOptionA(h.connection, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
    InternetSetOptionA(h.connection, INTERNET_OPTION_USERNAME, b->user,
                       static_cast<DWORD>(strlen(b->user)));
    InternetSetOptionA(h.connection, INTERNET_OPTION_PASSWORD, b->password,
                       static_cast<DWORD>(std::max<size_t>(strlen(b->password), 1)));
    InternetSetCancelFlag(h.connection, &b->stop);

    // The window's settings.
    std::string object = "/" + encode_segment(b->generalCgi) + "?action=list&group=Motion.M" +
                         std::to_string(b->group.load());
    if (!send_request(b, h, object, "HTTP/1.1", 0))
        return;
    DWORD status = 0, len = sizeof status;
    HttpQueryInfoA(h.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &len,
                   nullptr);
    size_t got = 0;
    while (got < kReplyMax && !b->stop) {
        DWORD n = 0;
        if (!InternetReadFile(h.request, reply + got,
                              static_cast<DWORD>(std::min<size_t>(255, kReplyMax - got)), &n) ||
            n == 0)
            break;
        got += n;
    }
    reply[got] = 0;
    h.close_request();
    if (status == 401 || (got >= 10 && !ParseListReply(b, reply))) {
        report(b, kStatusUnauthorized);
        return;
    }
    if (got < 10) {
        report(b, kStatusNoWindow);
        return;
    }

    // The level stream.
    object =
        "/motion/" + encode_segment(b->motionCgi) + "?group=" + std::to_string(b->group.load());
    if (!send_request(b, h, object, nullptr, INTERNET_FLAG_KEEP_CONNECTION))
        return;
    report(b, kStatusStreamOpen);

    LevelStreamParser parser;
    for (;;) {
        char byte;
        DWORD n = 0;
        if (b->stop || !InternetReadFile(h.request, &byte, 1, &n) || n == 0)
            break;
        LevelStreamParser::Record r;
        if (!parser.Push(byte, &r))
            continue;
        b->level = std::clamp(r.level, 0, 100);
        b->threshold = r.threshold;
        SharedThreshold = r.threshold;
        if (r.group == b->group)
            report(b, kStatusLevel);
    }
    report(b, kStatusStreamEnded);
}

} // namespace kinmap
