// Request parsing and Basic authentication. Every byte here comes from the
// network: lengths are checked before reads, numbers parsed as numbers.
#include "camweb.h"

#include <nvram/nvram.h>

#include <cstring>
#include <strings.h>

namespace camweb
{

namespace
{

bool iequals(std::string_view a, std::string_view b)
{
    // Sizes are compared first, so strncasecmp never reads past the end of either view; the views
    // need not be zero-terminated.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s)
{
    // Strips only spaces and tabs; a CR was already cut from each line by parse_head.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool has_control(std::string_view s)
{
    // Bytes 0x80 and above pass, so UTF-8 in a target or credentials is kept; only C0 controls and
    // DEL are refused.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// "a=1&b=2" into decoded pairs.
bool parse_query(std::string_view q, Params *out)
{
    // Empty items are skipped, so "a=1&&b=2" gives two pairs; an item without '=' is a name with
    // an empty value ("flag" gives ("flag", "")).
    while (!q.empty()) {
        size_t amp = q.find('&');
        std::string_view item = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (item.empty())
            continue;
        size_t eq = item.find('=');
        std::string name, value;
        if (!percent_decode(item.substr(0, eq), &name, true))
            return false;
        if (eq != std::string_view::npos && !percent_decode(item.substr(eq + 1), &value, true))
            return false;
        out->emplace_back(std::move(name), std::move(value));
    }
    return true;
}

// The same length compare for every password of the list, so the time a
// refusal takes does not tell how much of a password was right.
bool same_secret(std::string_view a, std::string_view b)
{
    // A length mismatch is folded into diff rather than returning early, and the loop always runs
    // over all of a; bytes of b past its end compare against 0.
    unsigned diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); i++)
        diff |=
            static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    return diff == 0;
}

std::vector<std::string_view> split_commas(std::string_view s)
{
    // An empty string gives one empty entry, and "a,,b" gives three, so entry i of one list keeps
    // lining up with entry i of the other.
    std::vector<std::string_view> out;
    for (;;) {
        size_t c = s.find(',');
        out.push_back(s.substr(0, c));
        if (c == std::string_view::npos)
            return out;
        s.remove_prefix(c + 1);
    }
}

} // namespace

// Returns the first pair with that exact name; repeats later in the query are never seen here.
std::string HttpRequest::param(std::string_view name, std::string_view def) const
{
    for (auto &[n, v] : query)
        if (n == name)
            return v;
    return std::string(def);
}

const std::string *HttpRequest::header(std::string_view name) const
{
    for (auto &[n, v] : headers)
        if (iequals(n, name))
            return &v;
    return nullptr;
}

bool percent_decode(std::string_view in, std::string *out, bool plus_is_space)
{
    // The output is cleared first, so on failure it holds only a partial decode and must not be
    // used.
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
        char c = in[i];
        if (c == '+' && plus_is_space) {
            out->push_back(' ');
        } else if (c == '%') {
            // An escape needs two more characters: for "%41" at i = 0 the size is 3, 2 >= 3 is
            // false and 'A' is produced; "%4" at the end fails.
            if (i + 2 >= in.size())
                return false;
            auto hex = [](char h) -> int {
                if (h >= '0' && h <= '9')
                    return h - '0';
                if (h >= 'a' && h <= 'f')
                    return h - 'a' + 10;
                if (h >= 'A' && h <= 'F')
                    return h - 'A' + 10;
                return -1;
            };
            int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
            // "%00" is refused so that a decoded path, name or value can never carry a zero byte
            // into C strings such as store keys.
            if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
                return false;
            out->push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out->push_back(c);
        }
    }
    return true;
}

bool base64_decode(std::string_view in, std::string *out)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Each character adds 6 bits; a byte is emitted once 8 are held, and leftover bits at the end
    // are dropped. "YWI=" gives "ab": 18 bits, two bytes, 2 bits left over.
    out->clear();
    uint32_t acc = 0;
    int bits = 0;
    size_t pad = 0;
    for (char c : in) {
        if (c == '=') {
            pad++;
            continue;
        }
        // The zero check keeps strchr from matching the alphabet's terminator.
        const char *p = c ? strchr(alphabet, c) : nullptr;
        // Any alphabet character after a '=' is refused, so padding can only come at the end.
        if (!p || pad)
            return false;
        acc = (acc << 6) | static_cast<uint32_t>(p - alphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return pad <= 2;
}

bool basic_credentials(std::string_view value, std::string *user, std::string *password)
{
    value = trim(value);
    // The scheme name is matched without regard to case, but exactly one space must follow it
    // before trim takes any more.
    if (value.size() < 6 || !iequals(value.substr(0, 6), "Basic "))
        return false;
    std::string plain;
    if (!base64_decode(trim(value.substr(6)), &plain))
        return false;
    size_t colon = plain.find(':');
    // The user ends at the first colon; the password may itself contain colons ("a:b:c" is user
    // "a", password "b:c").
    if (colon == std::string::npos || has_control(plain))
        return false;
    *user = plain.substr(0, colon);
    *password = plain.substr(colon + 1);
    return true;
}

bool store_account_matches(const std::string &user, const std::string &password)
{
    // An empty name is refused here, since split_commas yields empty entries that would otherwise
    // match.
    if (user.empty())
        return false;
    char names[4096], secrets[4096];
    // A missing key leaves the default "" in the buffer, which split_commas turns into one empty
    // entry.
    nvram_get_with_buffer(names, sizeof names, "", "user.username");
    nvram_get_with_buffer(secrets, sizeof secrets, "", "user.password");
    std::vector<std::string_view> n = split_commas(names), s = split_commas(secrets);
    bool ok = false;
    for (size_t i = 0; i < n.size(); i++) {
        // A name with no matching entry in the password list is compared with an empty secret.
        std::string_view secret = i < s.size() ? s[i] : std::string_view();
        // Every entry is compared, so the time does not tell which name exists.
        bool match = n[i] == user && same_secret(secret, password);
        ok = ok || match;
    }
    return ok;
}

ParseResult parse_request(std::string_view in, HttpRequest *req, size_t *consumed)
{
    size_t head_len = 0, body_len = 0;
    bool has_length = false;
    ParseResult r = parse_head(in, req, &head_len, &body_len, &has_length);
    if (r != ParseResult::Done)
        return r;
    // The stated length is bounded before any body bytes are awaited, so a large Content-Length is
    // refused at once instead of being buffered.
    if (body_len > kMaxBodyBytes)
        return ParseResult::BodyTooLarge;
    size_t total = head_len + body_len;
    if (in.size() < total)
        return ParseResult::Incomplete;
    // *consumed covers head and body, so the caller can drop exactly one request and parse the
    // next from what remains.
    req->body = std::string(in.substr(head_len, body_len));
    *consumed = total;
    return ParseResult::Done;
}

ParseResult parse_head(std::string_view in, HttpRequest *req, size_t *head_len, size_t *body_len,
                       bool *has_length)
{
    // A client may end its head with a bare "\n\n"; whichever blank line comes first ends the
    // head. "GET / HTTP/1.1\n\n" gives end 14, eol_len 2, head_len 16.
    size_t end = in.find("\r\n\r\n");
    size_t eol_len = 4;
    if (size_t lf = in.find("\n\n"); lf != std::string_view::npos && lf < end) {
        end = lf;
        eol_len = 2;
    }
    // Without a terminator the request stays Incomplete until more than kMaxHeaderBytes are
    // buffered.
    if (end == std::string_view::npos)
        return in.size() > kMaxHeaderBytes ? ParseResult::HeadersTooLarge : ParseResult::Incomplete;
    // The bound covers the terminator too, the same measure as *head_len.
    if (end + eol_len > kMaxHeaderBytes)
        return ParseResult::HeadersTooLarge;

    *req = HttpRequest();
    *has_length = false;
    std::string_view head = in.substr(0, end);
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    }
    if (lines.empty())
        return ParseResult::Bad;

    // Request line: METHOD SP target SP HTTP/1.x
    std::string_view rl = lines[0];
    // Exactly two spaces are allowed: a missing or third space makes the line Bad.
    size_t sp1 = rl.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : rl.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || rl.find(' ', sp2 + 1) != std::string_view::npos)
        return ParseResult::Bad;
    std::string_view version = rl.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return ParseResult::Bad;
    req->version = std::string(version);
    req->method = std::string(rl.substr(0, sp1));
    req->target = std::string(rl.substr(sp1 + 1, sp2 - sp1 - 1));
    if (req->method.empty() || req->target.empty() || req->target[0] != '/' ||
        has_control(req->target))
        return ParseResult::Bad;

    std::string_view target = req->target;
    size_t qm = target.find('?');
    // '+' stays literal in the path; only the query treats it as a space.
    if (!percent_decode(target.substr(0, qm), &req->path, false))
        return ParseResult::Bad;
    if (qm != std::string_view::npos && !parse_query(target.substr(qm + 1), &req->query))
        return ParseResult::Bad;

    size_t length = 0;
    for (size_t i = 1; i < lines.size(); i++) {
        std::string_view l = lines[i];
        size_t colon = l.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return ParseResult::Bad;
        std::string_view name = l.substr(0, colon), value = trim(l.substr(colon + 1));
        if (iequals(name, "Content-Length")) {
            // At most 9 digits, so the value stays below 10^9 and the sum cannot overflow; a
            // repeated Content-Length replaces the earlier one.
            if (value.empty() || value.size() > 9)
                return ParseResult::Bad;
            length = 0;
            for (char c : value) {
                if (c < '0' || c > '9')
                    return ParseResult::Bad;
                length = length * 10 + static_cast<size_t>(c - '0');
            }
            *has_length = true;
        } else if (iequals(name, "Transfer-Encoding")) {
            // Any Transfer-Encoding is refused with 501 rather than read, so a chunked body is
            // never taken for the next request.
            return ParseResult::Unsupported;
        }
        req->headers.emplace_back(std::string(name), std::string(value));
    }
    *head_len = end + eol_len;
    *body_len = length;
    return ParseResult::Done;
}

const char *status_text(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 507:
        return "Insufficient Storage";
    // Any status not listed here still gets a reason phrase.
    default:
        return "Error";
    }
}

} // namespace camweb
