// camweb: the camera's web server as far as the system talks to it. A small
// HTTP/1.1 server (one thread, non-blocking sockets under poll) with Basic
// authentication against the users of the configuration store, and a table
// of CGIs: each row names a path, whether it may be reached without a login,
// and the function that answers it.
//
// A CGI answers with a whole reply, or opens a stream: the connection then
// receives what a feed publishes (the motion levels read from /tmp/md_data),
// each connection through its own bounded queue, so a slow client loses its
// own records and never holds up the others.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace camweb
{

using Params = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;  // as sent
    std::string version; // "HTTP/1.1" or "HTTP/1.0"
    std::string path;    // percent-decoded, without the query
    Params query;        // decoded names and values, in order
    Params headers;      // names as sent
    std::string body;
    std::string user; // the authenticated user, empty when none
    // The first value of a query parameter; def when absent.
    std::string param(std::string_view name, std::string_view def = {}) const;
    // The first value of a header (name without regard to case), or nullptr.
    const std::string *header(std::string_view name) const;
};

// The feeds a stream can follow.
enum class Feed { None, MotionLevel };

struct CgiReply {
    int status = 200;
    std::string contentType = "text/plain";
    std::string body;
    // A stream: the reply's headers (and body, when there is one) go out at
    // once, then what the feed publishes with a matching filter (-1: all).
    Feed feed = Feed::None;
    int filter = -1;
    // An upload: the request's body (its stated length, or without one all
    // the client sends until it ends its side) is written to this file (a
    // path under the root, replaced at each upload), and answered when it
    // ends: 200, or the bound it passed. One upload runs at a time, a second
    // one is refused with 503.
    std::string uploadPath;
    size_t uploadRate = 0;     // bytes a second it must keep close to
    size_t uploadMaxBytes = 0; // more is refused
};

using CgiHandler = CgiReply (*)(const HttpRequest &req);

struct CgiRoute {
    const char *path; // exact, decoded ("/param.cgi")
    bool open;        // reachable without a login
    CgiHandler handler;
    bool upload = false; // its body is an upload of any length, not read with the request
};

// The server's CGI table (cgi.cpp). A new CGI is one more row there.
const std::vector<CgiRoute> &cgi_routes();

// ---- request parsing (http.cpp) ------------------------------------------------------

// Limits of what a client may send.
constexpr size_t kMaxHeaderBytes = 8192;
constexpr size_t kMaxBodyBytes = 65536;

enum class ParseResult {
    Incomplete,      // more bytes are needed
    Done,            // *consumed bytes make one request
    Bad,             // 400
    HeadersTooLarge, // 431
    BodyTooLarge,    // 413
    Unsupported      // 501 (a transfer coding)
};
// Parses one request from the front of in.
ParseResult parse_request(std::string_view in, HttpRequest *req, size_t *consumed);
// Parses the head of one request (request line and headers) alone: *head_len
// its bytes, *body_len the stated Content-Length (0 without one, and then
// *has_length false). The body is not looked at nor bounded.
ParseResult parse_head(std::string_view in, HttpRequest *req, size_t *head_len, size_t *body_len,
                       bool *has_length);

// Percent-decoding; false on a malformed escape or an encoded zero byte.
// plus_is_space: '+' stands for a space (query strings).
bool percent_decode(std::string_view in, std::string *out, bool plus_is_space);
// Standard base64; false on a character outside the alphabet.
bool base64_decode(std::string_view in, std::string *out);
// The user and password of a "Basic" Authorization value.
bool basic_credentials(std::string_view value, std::string *user, std::string *password);
// Whether user and password are one of the store's accounts: entry i of
// "user.username" with entry i of "user.password" (lists separated by ',').
bool store_account_matches(const std::string &user, const std::string &password);

const char *status_text(int status);

// ---- the server (server.cpp) -------------------------------------------------------

struct ServerOptions {
    std::string bindAddress = "127.0.0.1";
    int port = 80;                   // 0: any free port
    int requestTimeoutMs = 10000;    // to send a whole request
    int firstRequestMs = 3000;       // a new connection's first one
    int stalledStreamMs = 30000;     // a stream client that takes nothing for this long
    size_t streamQueueBytes = 65536; // per stream client; records beyond are dropped
    // Answers waiting for a client that does not read: past this its
    // requests are not read either, and if it stays so for requestTimeoutMs
    // it is closed.
    size_t answerQueueBytes = 65536;
    // Past these a newcomer takes the place of the oldest connection that has
    // not logged in, and is refused only when every place is a user's.
    size_t maxClients = 64;
    size_t maxClientsPerAddress = 16; // so that one address cannot take them all
    // A connection that carries no stream nor upload is closed after this,
    // however busy.
    int connectionLifeMs = 120000;
    // An upload must keep close to its rate: it may run ahead by this much,
    // and after that long it must have sent at least half of its time's worth.
    int uploadAheadMs = 2000;
    int uploadGraceMs = 3000;
    // The store's "httpd_alive" moves this often while the loop runs, for
    // the watchdog that restarts a web server that hangs or died; 0: never.
    int heartbeatMs = 5000;
};

class Server;
// Binds and listens, and opens /tmp/md_data (made when missing) for the
// motion feed. nullptr with *err on failure.
Server *server_open(const ServerOptions &opts, std::string *err);
int server_port(const Server *srv);
// Serves until stop_fd becomes readable; 0, or -1 on a failure of poll.
int server_run(Server *srv, int stop_fd);
void server_close(Server *srv);

// ---- talk-back (talkback.cpp) --------------------------------------------------------

// The file an upload of the content type lands in ("/tmp/talkback.ulaw",
// ".g726-32" or ".g726-24"); null for a type the loudspeaker does not play.
const char *talkback_file(std::string_view contentType);
// "/audio/transmit.cgi": the viewer's microphone for the loudspeaker.
CgiReply talkback_cgi(const HttpRequest &req);

// ---- the motion feed (cgi.cpp) ---------------------------------------------------

// One media-daemon line "m=%d,s=%d,o=%d,l=%d,r=%d" as the stream's record
// "group=%d;level=%d;threshold=%d\n"; false for any other line.
bool md_line_to_record(std::string_view line, int *group, std::string *record);

} // namespace camweb
