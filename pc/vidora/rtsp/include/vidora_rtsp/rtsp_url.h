// Splitting the viewer's media URL into host, port and path.
//
// The authority part (between "//" and the path) is parsed as URLs define it:
// user-info before the last '@' is not part of the host, and the port is the
// one after the host, so a ':' in a password or in the path is never taken
// for it.
#pragma once

#include <string>
#include <string_view>

namespace vidora
{

/* A URL split once, by the one reading every part of the viewer uses (the
 * control's MediaURL, the source, the gate's judgement of each request), so
 * that no two of them can take a different host from the same text. */
struct UrlParts {
    std::string scheme; /* before "://", as written; empty without it */
    bool has_userinfo = false;
    std::string userinfo; /* before the authority's last '@', as written */
    std::string host;     /* without the brackets of an IPv6 literal */
    int port = 0;         /* as GetUrlPort */
    std::string path;     /* as GetUrlPath */
};

/* 0 with every part; -1 when the text has no authority ("//") or an IPv6
 * literal without its closing bracket. */
int ParseUrl(std::string_view url, UrlParts *parts);

/* The port after the host: its value; 0 when the URL gives none (the caller
 * then uses 554); -1 when a ':' after the host is followed by no digits or by
 * a number that is no port. */
int GetUrlPort(const char *url);

/* The host of an "rtsp://", "http://" or "https://" URL (scheme in any case),
 * without user-info, port or the brackets of an IPv6 literal. 0, or -1 with
 * an empty host for any other scheme. */
int GetUrlHost(const char *url, std::string *host);

/* Everything from the first '/' after the authority to the end, the query
 * included; empty when there is no path. A text without "//" is searched from
 * its start. Returns 0. */
int GetUrlPath(const char *url, std::string *path);

/* The user-info of the URL split at its first ':', percent-escapes decoded,
 * at any length. 0 when the URL carries user-info, -1 otherwise. */
int GetUrlUserInfo(const char *url, std::string *user, std::string *password);

/* Whether text holds a control character (below 0x20, or 0x7F): such text
 * never goes into a request line or header, where a CR/LF would end the line
 * and start one of its own. */
bool HasControlCharacter(std::string_view text);

} // namespace vidora
