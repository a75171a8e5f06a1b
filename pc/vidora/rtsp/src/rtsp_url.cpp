/*
 * Splits a URL into scheme, user-info, host, port and path, filling a UrlParts. The helpers find
 * the authority after the first "//", drop user-info at the last '@', and percent-decode
 * credentials. ParseUrl combines them, and each public Get* wrapper calls ParseUrl and returns one
 * field, adding its own null and scheme checks. HasControlCharacter is separate and scans text for
 * control bytes.
 */
#include <vidora_rtsp/rtsp_url.h>

#include <string_view>

namespace vidora
{

namespace
{

/* The authority of a URL: the text after "//" up to the first '/', '?' or
 * '#'. Without "//" there is none. */
bool authority(std::string_view url, std::string_view *auth, size_t *end)
{
    // The first "//" anywhere counts, so "a//b" gives the authority "b". end is the index of the
    // terminator, or the string size if there is none.
    size_t p = url.find("//");
    if (p == std::string_view::npos)
        return false;
    p += 2;
    size_t e = url.find_first_of("/?#", p);
    if (e == std::string_view::npos)
        e = url.size();
    *auth = url.substr(p, e - p);
    *end = e;
    return true;
}

/* host[:port] of the authority, user-info removed. */
std::string_view host_port(std::string_view auth)
{
    // The last '@' is used, so an unencoded '@' inside a password stays in the user-info.
    size_t at = auth.rfind('@');
    return at == std::string_view::npos ? auth : auth.substr(at + 1);
}

bool starts_with_nocase(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); i++)
        if ((s[i] | 0x20) != prefix[i])
            return false;
    return true;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = (char)(c | 0x20);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string percent_decode(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        int hi, lo;
        // Decodes only when two more characters follow the '%' and both are hex. Otherwise, as
        // with a trailing "%4", the '%' is copied literally.
        if (s[i] == '%' && i + 2 < s.size() && (hi = hex_value(s[i + 1])) >= 0 &&
            (lo = hex_value(s[i + 2])) >= 0) {
            out += (char)(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

} // namespace

int ParseUrl(std::string_view u, UrlParts *parts)
{
    *parts = UrlParts{};
    std::string_view auth;
    size_t end;
    if (!authority(u, &auth, &end))
        return -1;
    const size_t scheme_end = u.find("://");
    if (scheme_end != std::string_view::npos && scheme_end + 1 == u.find("//"))
        parts->scheme.assign(u.substr(0, scheme_end));
    /* The path starts right after the authority; a query or fragment
     * straight after the host means no path. */
    if (end < u.size() && u[end] == '/')
        parts->path.assign(u.substr(end));
    const size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
        parts->has_userinfo = true;
        parts->userinfo.assign(auth.substr(0, at));
    }
    std::string_view hp = host_port(auth);
    size_t colon;
    // For a bracketed IPv6 literal, the host is the text inside the brackets and the port colon is
    // searched only after ']'. For example, "[::1]:554" gives host "::1" and port 554.
    if (!hp.empty() && hp[0] == '[') {
        size_t close = hp.find(']');
        if (close == std::string_view::npos) {
            parts->port = -1;
            return -1;
        }
        parts->host.assign(hp.substr(1, close - 1));
        colon = hp.find(':', close);
    } else {
        colon = hp.find(':');
        parts->host.assign(hp.substr(0, colon));
    }
    if (colon == std::string_view::npos)
        return 0;
    std::string_view digits = hp.substr(colon + 1);
    // Once a colon is present, the port stays -1 unless the digits are valid. An empty,
    // non-numeric, six-digit or out-of-range port such as "0" or "70000" still returns 0. The
    // five-digit cap keeps the value at most 99999, well within int.
    parts->port = -1;
    if (digits.empty() || digits.size() > 5)
        return 0;
    int port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return 0;
        port = port * 10 + (c - '0');
    }
    if (port >= 1 && port <= 65535)
        parts->port = port;
    return 0;
}

int GetUrlPort(const char *url)
{
    UrlParts p;
    if (!url)
        return 0;
    // The result is ignored, so a failed parse still reports whatever port ParseUrl left, such as
    // -1 for an unclosed bracket.
    ParseUrl(url, &p);
    return p.port;
}

int GetUrlHost(const char *url, std::string *host)
{
    host->clear();
    if (!url)
        return -1;
    std::string_view u = url;
    if (!starts_with_nocase(u, "rtsp://") && !starts_with_nocase(u, "http://") &&
        !starts_with_nocase(u, "https://"))
        return -1;
    UrlParts p;
    if (ParseUrl(u, &p) != 0)
        return -1;
    *host = p.host;
    return 0;
}

int GetUrlPath(const char *url, std::string *path)
{
    path->clear();
    if (!url)
        return 0;
    std::string_view u = url;
    UrlParts p;
    // Without "//" the string is treated as relative, and the path runs from the first '/'.
    if (u.find("//") != std::string_view::npos) {
        ParseUrl(u, &p);
        *path = p.path;
        return 0;
    }
    size_t slash = u.find('/');
    if (slash != std::string_view::npos)
        path->assign(u.substr(slash));
    return 0;
}

int GetUrlUserInfo(const char *url, std::string *user, std::string *password)
{
    user->clear();
    password->clear();
    UrlParts p;
    if (!url || ParseUrl(url, &p) != 0 || !p.has_userinfo)
        return -1;
    std::string_view info = p.userinfo;
    // The split is at the first colon, so the password may itself contain colons. Without a colon
    // only the user is set.
    size_t colon = info.find(':');
    *user = percent_decode(info.substr(0, colon));
    if (colon != std::string_view::npos)
        *password = percent_decode(info.substr(colon + 1));
    return 0;
}

bool HasControlCharacter(std::string_view text)
{
    // Flags C0 controls and DEL. Bytes 0x80 and above pass.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

} // namespace vidora
