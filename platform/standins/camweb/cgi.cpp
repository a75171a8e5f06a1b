// The CGIs: the parameter list of a motion window, the motion-level
// stream and the settings update. A CGI added later is one more row of the
// table at the end.
#include "camweb.h"

#include <nvram/nvram.h>

#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cambase/base.h>

namespace camweb
{

namespace
{

// The fields of a motion window, in the order the list gives them.
const char *const kMotionFields[] = {"WindowType", "Name",   "Left",        "Top",
                                     "Right",      "Bottom", "Sensitivity", "ObjectSize"};

// A whole decimal number of at most 4 digits, nothing else (no sign).
bool small_number(std::string_view s, int *out)
{
    if (s.size() > 4 || s.starts_with('-'))
        return false;
    auto v = cam_parse_int(s, 0, 9999);
    if (!v)
        return false;
    *out = static_cast<int>(*v);
    return true;
}

CgiReply text_reply(int status, std::string body)
{
    CgiReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// "/param.cgi?action=list&group=Motion.M<n>": the window's settings from
// the store as "Motion.M<n>.Field=value" lines; an empty body when the
// store has no such window. Only motion windows are listed: the store also
// holds the accounts.
CgiReply param_cgi(const HttpRequest &req)
{
    if (req.param("action") != "list")
        return text_reply(400, "Error: unknown action\n");
    std::string group = req.param("group");
    int index;
    if (group.compare(0, 8, "Motion.M") != 0 || !small_number(group.substr(8), &index))
        return text_reply(403, "Error: group not listed\n");
    std::string body;
    for (const char *field : kMotionFields) {
        std::string key = "Motion.M" + std::to_string(index) + "." + field;
        const char *value = nvram_get(key.c_str());
        if (value)
            body += key + "=" + value + "\n";
    }
    return text_reply(200, std::move(body));
}

// "/motion/kinmap.cgi?group=<n>": the motion levels of window n (of every
// window without a group) as they come, one record a line, until the
// client leaves.
CgiReply motion_cgi(const HttpRequest &req)
{
    CgiReply r;
    r.feed = Feed::MotionLevel;
    std::string group = req.param("group");
    if (!group.empty() && !small_number(group, &r.filter))
        return text_reply(400, "Error: bad group\n");
    return r;
}

// A key the store takes: printable ASCII without '=' or blanks (no control
// character, nor bytes past ASCII, which `nvram show` would print raw); the
// account lists are not settings a request may rewrite.
bool updatable_key(const std::string &key)
{
    if (key.empty() || !strncasecmp(key.c_str(), "user.", 5))
        return false;
    for (unsigned char c : key)
        if (c <= ' ' || c == '=' || c >= 0x7f)
            return false;
    return true;
}

// The media daemon's command word, into its FIFO. False when it could not
// be told: no FIFO, no reader (the daemon is not running, or between two
// runs), or a FIFO too full to take the word whole.
bool tell_media_daemon(const char *word)
{
    int fd = open(cam_path("/tmp/stream").c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    size_t len = strlen(word);
    bool told = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && write(fd, word, len) == (ssize_t)len;
    close(fd);
    return told;
}

// "/config.cgi?action=update&Key=Value[&Key=Value...]": stores the settings,
// commits them and tells the media daemon to reload ("reConfig"). Every
// pair is checked before any is stored, so a refused request changes
// nothing.
CgiReply config_cgi(const HttpRequest &req)
{
    if (req.param("action") != "update")
        return text_reply(400, "Error: unknown action\n");
    Params updates;
    for (const auto &[key, value] : req.query) {
        if (key == "action")
            continue;
        if (!updatable_key(key))
            return text_reply(403, "Error: key not updatable\n");
        if (value.find_first_of("\r\n") != std::string::npos || value.size() > 4096)
            return text_reply(400, "Error: bad value\n");
        // A request changes settings; it does not make new ones. (The store
        // holds every factory key from its first start.)
        if (!nvram_get(key.c_str()))
            return text_reply(403, "Error: unknown key " + key + "\n");
        updates.emplace_back(key, value);
    }
    if (updates.empty())
        return text_reply(400, "Error: nothing to update\n");
    for (const auto &[key, value] : updates)
        if (nvram_set(key.c_str(), value.c_str()) != 0)
            return text_reply(500, "Error: not stored\n");
    if (nvram_commit() != 0)
        return text_reply(500, "Error: not stored\n");
    // Stored all the same: a daemon that starts later reads the store afresh.
    // The caller is told that the running one did not hear of it.
    if (!tell_media_daemon("reConfig"))
        return text_reply(503, "Error: stored, but the media daemon could not be told\n");
    return text_reply(200, "OK\n");
}

// "/": what this server answers, so that the address run-camera prints
// answers too. Reachable without a login; it names no setting.
CgiReply index_cgi(const HttpRequest &)
{
    return text_reply(
        200,
        "camweb: the camera's web server stand-in\n"
        "/param.cgi?action=list&group=Motion.M<n>   a motion window's settings\n"
        "/motion/kinmap.cgi?group=<n>               its motion levels, as they come\n"
        "/config.cgi?action=update&<Key>=<Value>    stores settings, reloads the media daemon\n"
        "/audio/transmit.cgi                        talk-back upload (POST)\n"
        "(all but this page ask for Basic authentication)\n");
}

} // namespace

bool md_line_to_record(std::string_view line, int *group, std::string *record)
{
    // "m=<window>,s=<sensitivity>,o=<threshold>,l=<level>,r=<raised>", each an int.
    static const char kNames[] = "msolr";
    long long v[5];
    for (int i = 0; i < 5; i++) {
        if (line.size() < 2 || line[0] != kNames[i] || line[1] != '=')
            return false;
        line.remove_prefix(2);
        size_t end = i < 4 ? line.find(',') : line.size();
        if (end == std::string_view::npos)
            return false;
        auto n = cam_parse_int(line.substr(0, end), INT_MIN, INT_MAX);
        if (!n)
            return false;
        v[i] = *n;
        line.remove_prefix(i < 4 ? end + 1 : end);
    }
    char out[96];
    snprintf(out, sizeof out, "group=%lld;level=%lld;threshold=%lld\n", v[0], v[3], v[2]);
    *group = static_cast<int>(v[0]);
    *record = out;
    return true;
}

const std::vector<CgiRoute> &cgi_routes()
{
    static const std::vector<CgiRoute> routes = {
        {"/", true, index_cgi},
        {"/param.cgi", false, param_cgi},
        {"/motion/kinmap.cgi", false, motion_cgi},
        {"/config.cgi", false, config_cgi},
        {"/audio/transmit.cgi", false, talkback_cgi, true},
    };
    return routes;
}

} // namespace camweb
