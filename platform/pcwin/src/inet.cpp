// The Internet client on libcurl's multi interface: one multi handle per
// request, driven only inside the caller's own calls, so nothing runs
// behind the caller's back and a cancel is seen at the next slice.
#include <pcwin/inet.h>

#include <curl/curl.h>

#include <cambase/base.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace pcwin
{

// Each handle carries its kind, and of_kind refuses a handle of another kind.
enum class InetKind { Session, Connection, Request };

struct InternetHandle {
    InetKind kind;
    explicit InternetHandle(InetKind k) : kind(k) {}
    ~InternetHandle();

    std::string agent;
    // Connection settings; a request copies them when it is opened.
    std::string host; // an IPv6 literal in brackets
    int port = 0;
    std::string user, password;
    // Connect and receive time-outs in milliseconds, one minute each unless set.
    long connectMs = 60000, receiveMs = 60000;
    // The caller's flag, read in drive; a request keeps the pointer, so the flag must outlive it.
    const std::atomic<uint8_t> *cancel = nullptr;

    // Request state.
    CURLM *multi = nullptr;
    CURL *easy = nullptr;
    CURLU *url = nullptr;
    std::string buffer; // body bytes not yet read, from off
    size_t off = 0;
    bool paused = false;
    bool sent = false;
    bool headersDone = false;
    bool badReply = false; // the status line was no HTTP status line
    bool done = false;
    CURLcode result = CURLE_OK;
    // The last status line's code, or -1 when it was not a valid one.
    long status = 0;
    // Time of the last transfer progress, checked against receiveMs in drive; set into the future
    // while connecting.
    int64_t lastActivity = 0;
};

namespace
{

// The last error on this thread, returned by InternetGetLastError.
thread_local DWORD t_error = 0;
// Handles opened and not yet closed.
std::atomic<int> g_handles{0};

// Unread body bytes beyond which the transfer is paused until the reader
// catches up.
constexpr size_t kReadAhead = 16384;
// How often a wait looks at the cancel flag.
constexpr int kSliceMs = 10;

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

BOOL fail(DWORD error)
{
    t_error = error;
    return FALSE;
}

void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Dot-separated labels of 1 to 63 letters, digits or hyphens, not starting with a hyphen, at most
// 253 in all. One trailing dot is allowed, so "a." passes, but "." and "a..b" fail. Digit-only
// labels pass, so an IPv4 literal passes as a name.
bool host_name(const std::string &s)
{
    if (s.empty() || s.size() > 253)
        return false;
    size_t label = 0;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  (c == '-' && label > 0);
        if (!ok || ++label > 63)
            return false;
    }
    return label > 0 || s.size() > 1;
}

// A server as the URL takes it: a host name, an IPv4 literal or an IPv6
// literal (bracketed or not, given back bracketed); false for anything else.
bool server_for_url(const char *server, std::string *out)
{
    if (!server)
        return false;
    std::string s = server;
    unsigned char v6[16];
    // Brackets are removed only around the IPv6 test: "[::1]" and "::1" both give "[::1]".
    std::string inner =
        s.size() > 2 && s.front() == '[' && s.back() == ']' ? s.substr(1, s.size() - 2) : s;
    if (inet_pton(AF_INET6, inner.c_str(), v6) == 1) {
        *out = "[" + inner + "]";
        return true;
    }
    if (!host_name(s))
        return false;
    *out = s;
    return true;
}

bool hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "/path[?query]" of printable characters, every '%' starting an escape.
bool valid_object(const char *object)
{
    if (!object || object[0] != '/')
        return false;
    for (const char *p = object; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c >= 0x7F || c == '#')
            return false;
        // A '%' at or near the end fails: hex_digit is false for the terminating zero, so p[2] is
        // not read past it.
        if (c == '%' && !(hex_digit(p[1]) && hex_digit(p[2])))
            return false;
    }
    return true;
}

size_t on_body(char *data, size_t size, size_t n, void *user)
{
    auto *r = static_cast<InternetHandle *>(user);
    size_t len = size * n;
    // With 16384 or more unread bytes the chunk is refused and libcurl pauses the transfer,
    // passing the same data again after InternetReadFile resumes it.
    if (r->buffer.size() - r->off >= kReadAhead) {
        r->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    r->buffer.append(data, len);
    r->lastActivity = now_ms();
    return len;
}

size_t on_header(char *data, size_t size, size_t n, void *user)
{
    auto *r = static_cast<InternetHandle *>(user);
    size_t len = size * n;
    r->lastActivity = now_ms();
    std::string line(data, len);
    if (line.compare(0, 5, "HTTP/") == 0) {
        // Each status line replaces the last, so an interim 100 is overwritten by the final
        // reply's code.
        r->status = cam_http_status(line).value_or(-1);
        if (r->status < 0) {
            // Not an HTTP reply: the transfer ends here.
            r->badReply = true;
            // Returning 0 makes libcurl end the transfer with an error.
            return 0;
        }
    } else if ((line == "\r\n" || line == "\n") && r->status >= 200) {
        // Interim replies (1xx) are followed by the real one.
        r->headersDone = true;
    }
    return len;
}

DWORD error_of(CURLcode c)
{
    switch (c) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
        return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
        return ERROR_INTERNET_TIMEOUT;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL: // a reply without an HTTP status line
        return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return ERROR_INTERNET_CONNECTION_RESET;
    default:
        return ERROR_INTERNET_CONNECTION_ABORTED;
    }
}

// Drives the transfer until ready() holds or it ends: false (with the
// error set) on a cancel or when nothing arrived for the receive time-out.
template <typename Ready> bool drive(InternetHandle &r, Ready ready)
{
    // Each turn: let libcurl move data, collect a finished transfer, then test ready, cancel and
    // inactivity, sleeping at most kSliceMs between turns, so a cancel is seen within about 10 ms.
    for (;;) {
        int running = 0;
        curl_multi_perform(r.multi, &running);
        int left = 0;
        while (CURLMsg *m = curl_multi_info_read(r.multi, &left)) {
            if (m->msg == CURLMSG_DONE) {
                r.done = true;
                r.result = m->data.result;
            }
        }
        // true also when the transfer ended, so callers check ready themselves and use result.
        if (ready() || r.done)
            return true;
        if (r.cancel && r.cancel->load(std::memory_order_relaxed)) {
            t_error = ERROR_INTERNET_OPERATION_CANCELLED;
            return false;
        }
        // Any header or body data moves lastActivity, so the bound is for silence, not the whole
        // transfer.
        if (now_ms() - r.lastActivity > r.receiveMs) {
            t_error = ERROR_INTERNET_TIMEOUT;
            return false;
        }
        curl_multi_poll(r.multi, nullptr, 0, kSliceMs, nullptr);
    }
}

InternetHandle *of_kind(HINTERNET h, InetKind k)
{
    if (!h || h->kind != k) {
        t_error = ERROR_INTERNET_INCORRECT_HANDLE_TYPE;
        return nullptr;
    }
    return h;
}

} // namespace

InternetHandle::~InternetHandle()
{
    // The easy handle leaves the multi handle before either is freed.
    if (easy && multi)
        curl_multi_remove_handle(multi, easy);
    if (easy)
        curl_easy_cleanup(easy);
    if (multi)
        curl_multi_cleanup(multi);
    if (url)
        curl_url_cleanup(url);
    // The password is not left behind in freed memory.
    std::fill(password.begin(), password.end(), '\0');
}

// Only the agent is kept; the other arguments are ignored.
HINTERNET InternetOpenA(const char *agent, DWORD, const char *, const char *, DWORD)
{
    global_init();
    auto *h = new InternetHandle(InetKind::Session);
    h->agent = agent ? agent : "";
    g_handles++;
    return h;
}

HINTERNET InternetConnectA(HINTERNET session, const char *server, INTERNET_PORT port,
                           const char *user, const char *password, DWORD service, DWORD, DWORD_PTR)
{
    InternetHandle *s = of_kind(session, InetKind::Session);
    if (!s)
        return nullptr;
    std::string host;
    // Only HTTP with a nonzero port and a valid server.
    if (service != INTERNET_SERVICE_HTTP || port == 0 || !server_for_url(server, &host)) {
        t_error = ERROR_INTERNET_INVALID_URL;
        return nullptr;
    }
    auto *c = new InternetHandle(InetKind::Connection);
    c->agent = s->agent;
    c->host = host;
    c->port = port;
    c->user = user ? user : "";
    c->password = password ? password : "";
    g_handles++;
    return c;
}

BOOL InternetSetOptionA(HINTERNET h, DWORD option, const void *buffer, DWORD len)
{
    InternetHandle *c = of_kind(h, InetKind::Connection);
    if (!c || !buffer)
        return fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    switch (option) {
    case INTERNET_OPTION_CONNECT_TIMEOUT:
    case INTERNET_OPTION_SEND_TIMEOUT:
    case INTERNET_OPTION_RECEIVE_TIMEOUT: {
        // A buffer too short for a DWORD fails.
        if (len < sizeof(DWORD))
            return fail(ERROR_INTERNET_INVALID_URL);
        DWORD ms;
        memcpy(&ms, buffer, sizeof ms);
        if (option == INTERNET_OPTION_CONNECT_TIMEOUT)
            c->connectMs = ms;
        else if (option == INTERNET_OPTION_RECEIVE_TIMEOUT)
            c->receiveMs = ms;
        // The send time-out has nothing of its own here: a request is sent
        // in one piece, and the wait for its reply is the receive time-out.
        return TRUE;
    }
    case INTERNET_OPTION_USERNAME:
    case INTERNET_OPTION_PASSWORD: {
        // Text up to its zero, at most len bytes.
        const char *text = static_cast<const char *>(buffer);
        // strnlen stops at len when the text has no zero within it.
        std::string value(text, strnlen(text, len));
        (option == INTERNET_OPTION_USERNAME ? c->user : c->password) = value;
        return TRUE;
    }
    default:
        return fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    }
}

BOOL InternetSetCancelFlag(HINTERNET connection, const std::atomic<uint8_t> *flag)
{
    InternetHandle *c = of_kind(connection, InetKind::Connection);
    if (!c)
        return FALSE;
    c->cancel = flag;
    return TRUE;
}

// The connection's settings are copied now, so later InternetSetOptionA calls affect only requests
// opened after them.
HINTERNET HttpOpenRequestA(HINTERNET connection, const char *verb, const char *object,
                           const char *version, const char *, const char **, DWORD, DWORD_PTR)
{
    InternetHandle *c = of_kind(connection, InetKind::Connection);
    if (!c)
        return nullptr;
    if (!valid_object(object) ||
        (version && strcmp(version, "HTTP/1.0") != 0 && strcmp(version, "HTTP/1.1") != 0)) {
        t_error = ERROR_INTERNET_INVALID_URL;
        return nullptr;
    }
    auto *r = new InternetHandle(InetKind::Request);
    g_handles++;
    r->agent = c->agent;
    r->host = c->host;
    r->port = c->port;
    r->user = c->user;
    r->password = c->password;
    r->connectMs = c->connectMs;
    r->receiveMs = c->receiveMs;
    r->cancel = c->cancel;

    std::string obj = object;
    // The object splits at its first '?' into path and query.
    size_t q = obj.find('?');
    r->url = curl_url();
    r->multi = curl_multi_init();
    r->easy = curl_easy_init();
    std::string port = std::to_string(r->port);
    if (!r->url || !r->multi || !r->easy ||
        curl_url_set(r->url, CURLUPART_SCHEME, "http", 0) != CURLUE_OK ||
        curl_url_set(r->url, CURLUPART_HOST, r->host.c_str(), 0) != CURLUE_OK ||
        curl_url_set(r->url, CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK ||
        curl_url_set(r->url, CURLUPART_PATH, obj.substr(0, q).c_str(), 0) != CURLUE_OK ||
        (q != std::string::npos &&
         curl_url_set(r->url, CURLUPART_QUERY, obj.substr(q + 1).c_str(), 0) != CURLUE_OK)) {
        // g_handles was raised above, so the close here leaves the count right.
        InternetCloseHandle(r);
        t_error = ERROR_INTERNET_INVALID_URL;
        return nullptr;
    }
    CURL *e = r->easy;
    curl_easy_setopt(e, CURLOPT_CURLU, r->url);
    // Redirects or URLs to other schemes stay on plain HTTP.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, r->agent.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     version && strcmp(version, "HTTP/1.0") == 0 ? CURL_HTTP_VERSION_1_0
                                                                 : CURL_HTTP_VERSION_1_1);
    // GET is the default method; any other verb is sent as given.
    if (verb && strcmp(verb, "GET") != 0)
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb);
    // receiveMs is not handed to libcurl; drive enforces it as an inactivity bound.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, r->connectMs);
    // The environment's proxy settings, but never a proxy for this machine.
    const char *env_no = getenv("no_proxy") ? getenv("no_proxy") : getenv("NO_PROXY");
    std::string no_proxy = "localhost,127.0.0.1,::1";
    if (env_no && *env_no)
        no_proxy += std::string(",") + env_no;
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, r);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, r);
    return r;
}

// A request can be sent only once. Returns once the final reply's headers are in, or fails with
// the mapped error.
BOOL HttpSendRequestA(HINTERNET request, const char *, DWORD, void *, DWORD)
{
    InternetHandle *r = of_kind(request, InetKind::Request);
    if (!r)
        return FALSE;
    if (r->sent)
        return fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    r->sent = true;
    if (!r->user.empty()) {
        curl_easy_setopt(r->easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(r->easy, CURLOPT_USERNAME, r->user.c_str());
        curl_easy_setopt(r->easy, CURLOPT_PASSWORD, r->password.c_str());
    }
    if (curl_multi_add_handle(r->multi, r->easy) != CURLM_OK)
        return fail(ERROR_INTERNET_CONNECTION_ABORTED);
    // Connecting is bounded by the connect time-out; the inactivity bound
    // starts once the request could be sent.
    r->lastActivity = now_ms() + r->connectMs;
    if (!drive(*r, [&] { return r->headersDone; }))
        return FALSE;
    // The transfer ended before headers: an OK result means the reply had none, so it counts as an
    // invalid response.
    if (!r->headersDone)
        return fail(r->result == CURLE_OK || r->badReply ? ERROR_HTTP_INVALID_SERVER_RESPONSE
                                                         : error_of(r->result));
    return TRUE;
}

BOOL HttpQueryInfoA(HINTERNET request, DWORD level, void *buffer, DWORD *len, DWORD *)
{
    InternetHandle *r = of_kind(request, InetKind::Request);
    if (!r || !buffer || !len)
        return FALSE;
    // Only the numeric status code is answered, once headers are in.
    if (level != (HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER) || *len < sizeof(DWORD) ||
        !r->headersDone)
        return fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    DWORD status = static_cast<DWORD>(r->status);
    memcpy(buffer, &status, sizeof status);
    *len = sizeof status;
    return TRUE;
}

BOOL InternetReadFile(HINTERNET request, void *buffer, DWORD n, DWORD *read)
{
    InternetHandle *r = of_kind(request, InetKind::Request);
    // read is zeroed first, so it reads 0 on every failure path once given.
    if (read)
        *read = 0;
    if (!r || !buffer || !read)
        return FALSE;
    if (!r->headersDone)
        return fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    if (n == 0)
        return TRUE;
    auto available = [&] { return r->buffer.size() - r->off; };
    if (available() == 0) {
        // The inactivity bound counts from this call, not from when the reader last drained the
        // buffer.
        r->lastActivity = now_ms();
        if (r->paused) {
            r->paused = false;
            curl_easy_pause(r->easy, CURLPAUSE_CONT);
        }
        if (!drive(*r, [&] { return available() > 0; }))
            return FALSE;
        // Nothing more after the transfer ended: TRUE with *read 0 marks the end of the body on
        // success.
        if (available() == 0)
            return r->result == CURLE_OK ? TRUE : fail(error_of(r->result));
    }
    size_t take = std::min<size_t>(n, available());
    memcpy(buffer, r->buffer.data() + r->off, take);
    r->off += take;
    // Once everything is read the buffer is emptied, so it does not keep growing over a long body.
    if (r->off == r->buffer.size()) {
        r->buffer.clear();
        r->off = 0;
    }
    *read = static_cast<DWORD>(take);
    return TRUE;
}

// Closes a handle of any kind; requests already opened keep their copied settings after their
// connection closes.
BOOL InternetCloseHandle(HINTERNET h)
{
    if (!h)
        return fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    delete h;
    g_handles--;
    return TRUE;
}

DWORD InternetGetLastError()
{
    return t_error;
}

int InternetHandleCount()
{
    return g_handles.load();
}

} // namespace pcwin
