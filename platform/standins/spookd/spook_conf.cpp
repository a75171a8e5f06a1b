// spookd, RTSP side: reading spook.conf and choosing a handler per request.
#include "spook_conf.h"

#include <arpa/inet.h>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <strings.h>

#include <cambase/base.h>

namespace
{

// A token produced by tokenize. line is the line on which the token starts, which the parser's
// error and warning texts use.
struct Token {
    enum Kind { word, text, semi, open, close, end } kind = end;
    std::string value;
    int line = 0;
};

/* Splits the text into words, quoted texts and the punctuation ; { }.
 * '#' starts a comment that runs to the end of the line. */
int tokenize(const std::string &s, std::vector<Token> *out, std::string *err)
{
    // This makes a single pass with a running line count. Quoted text may not span lines and has
    // no escapes. A word stops at whitespace, ; { }, a quote or '#', so "a#b" yields the word "a"
    // and a comment. For example, "Port 554;" gives word "Port", word "554" and then semi.
    int line = 1;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == '\n') {
            line++;
            i++;
        } else if (isspace((unsigned char)c)) {
            i++;
        } else if (c == '#') {
            while (i < s.size() && s[i] != '\n')
                i++;
        } else if (c == ';' || c == '{' || c == '}') {
            Token t;
            t.kind = c == ';' ? Token::semi : c == '{' ? Token::open : Token::close;
            t.line = line;
            out->push_back(t);
            i++;
        } else if (c == '"') {
            size_t j = i + 1;
            while (j < s.size() && s[j] != '"' && s[j] != '\n')
                j++;
            if (j >= s.size() || s[j] != '"') {
                *err = "line " + std::to_string(line) + ": unterminated text";
                return -1;
            }
            out->push_back({Token::text, s.substr(i + 1, j - i - 1), line});
            i = j + 1;
        } else {
            size_t j = i;
            while (j < s.size() && !isspace((unsigned char)s[j]) && s[j] != ';' && s[j] != '{' &&
                   s[j] != '}' && s[j] != '"' && s[j] != '#')
                j++;
            out->push_back({Token::word, s.substr(i, j - i), line});
            i = j;
        }
    }
    // The trailing end token carries the last line number, so an error at end of input still names
    // a line.
    out->push_back({Token::end, "", line});
    return 0;
}

/* A decimal value from lo to hi, as castcfg writes it, into an int field. */
bool parse_int(const std::string &s, int lo, int hi, int *out)
{
    // On failure *out is left as it was, so a dropped value keeps the field's earlier setting.
    auto v = cam_parse_int(s, lo, hi);
    if (!v)
        return false;
    *out = static_cast<int>(*v);
    return true;
}

// Keys and most values are compared without regard to case.
bool same(const std::string &a, const char *b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// Empty pieces are kept: "a,,b" gives {"a","","b"} and "" gives {""}.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return out;
        start = at + 1;
    }
}

// pos walks toks. peek() relies on the end tokens at the tail to never index past the vector. err
// must be non-null, which spook_conf_parse ensures, while warnings may be null.
struct Parser {
    std::vector<Token> toks;
    size_t pos = 0;
    std::string *err;
    std::vector<std::string> *warnings;

    const Token &peek() const { return toks[pos]; }
    int fail(const std::string &what)
    {
        *err = "line " + std::to_string(peek().line) + ": " + what;
        return -1;
    }
    void warn(int line, const std::string &what)
    {
        if (warnings)
            warnings->push_back("line " + std::to_string(line) + ": " + what);
    }

    /* One statement: its name and arguments up to the ';'. */
    int statement(std::vector<std::string> *args, int *line)
    {
        // Words and texts are collected until something else comes. A bare ";" gives empty args,
        // and a brace or end before ';' is an error.
        args->clear();
        *line = peek().line;
        while (peek().kind == Token::word || peek().kind == Token::text)
            args->push_back(toks[pos++].value);
        if (peek().kind != Token::semi)
            return fail("expected ';'");
        pos++;
        return 0;
    }

    /* Skips a block of unknown kind, nested blocks included. */
    int skip_block()
    {
        // This is entered just after the '{' has been consumed, hence depth 1. It returns with the
        // matching '}' consumed.
        int depth = 1;
        while (depth > 0) {
            if (peek().kind == Token::end)
                return fail("unterminated block");
            if (peek().kind == Token::open)
                depth++;
            if (peek().kind == Token::close)
                depth--;
            pos++;
        }
        return 0;
    }

    int input_block(SpookConf *conf)
    {
        SpookInput in;
        int start = peek().line;
        std::vector<std::string> a;
        int line;
        // Unknown statements and ones with the wrong number of arguments are ignored without a
        // warning. A repeated statement overwrites the earlier one.
        while (peek().kind != Token::close) {
            if (peek().kind == Token::end)
                return fail("unterminated Input block");
            if (statement(&a, &line) != 0)
                return -1;
            if (a.empty())
                continue;
            if (same(a[0], "Format") && a.size() == 2)
                in.format = a[1];
            else if (same(a[0], "CallNumber") && a.size() == 2) {
                if (!parse_int(a[1], 1, 255, &in.call))
                    warn(line, "CallNumber \"" + a[1] + "\" is not 1 to 255: dropped");
            } else if (same(a[0], "Output") && a.size() == 2)
                in.output = a[1];
        }
        pos++;
        in.codec = spook_codec_of(in.format);
        // A bad input drops only its own block, with a warning and not an error: an unknown
        // Format, a call below zero, or a missing Output.
        if (in.codec == SpookCodec::none || in.call < 0 || in.output.empty()) {
            warn(start,
                 "input \"" + in.output + "\" with format \"" + in.format + "\" cannot be served");
            return 0;
        }
        conf->inputs.push_back(in);
        return 0;
    }

    int handler_block(SpookConf *conf)
    {
        SpookHandler h;
        std::vector<std::string> a;
        int line;
        // Default counts only for the exact text "1". PathProperty takes a name, comma-separated
        // values and a 0/1 preferred flag. Multicast takes audio flag, always flag, IPv4 address,
        // ttl 1 to 255 and port 1 to 65534. A malformed line is dropped with a warning.
        while (peek().kind != Token::close) {
            if (peek().kind == Token::end)
                return fail("unterminated RTSP-Handler block");
            if (statement(&a, &line) != 0)
                return -1;
            if (a.empty())
                continue;
            if (same(a[0], "Path") && a.size() == 2)
                h.path = a[1];
            else if (same(a[0], "Alias") && a.size() == 2)
                h.aliases.push_back(a[1]);
            else if (same(a[0], "Track") && a.size() == 2)
                h.tracks.push_back(a[1]);
            else if (same(a[0], "Default") && a.size() == 2)
                h.is_default = a[1] == "1";
            else if (same(a[0], "PathProperty") && a.size() == 4) {
                SpookProperty p;
                p.name = a[1];
                p.values = split(a[2], ',');
                if (!parse_int(a[3], 0, 1, &p.preferred)) {
                    warn(line,
                         "PathProperty \"" + p.name + "\" with a flag other than 0 or 1: dropped");
                    continue;
                }
                h.properties.push_back(p);
            } else if (same(a[0], "Multicast") && a.size() == 6) {
                SpookMulticast m;
                struct in_addr addr;
                if (!parse_int(a[1], 0, 1, &m.audio) || !parse_int(a[2], 0, 1, &m.always) ||
                    !parse_int(a[4], 1, 255, &m.ttl) || !parse_int(a[5], 1, 65534, &m.port)) {
                    warn(line, "Multicast line with a value out of range: dropped");
                    continue;
                }
                if (inet_pton(AF_INET, a[3].c_str(), &addr) != 1) {
                    warn(line, "multicast address is not an IPv4 address: dropped");
                    continue;
                }
                m.address = a[3];
                h.multicast.push_back(m);
            }
        }
        pos++;
        // A missing or relative Path is fatal to the whole parse, unlike the warnings above.
        if (h.path.empty() || h.path[0] != '/')
            return fail("RTSP-Handler without a Path");
        conf->handlers.push_back(h);
        return 0;
    }

    // Later statements override earlier ones, and User lines accumulate. Auth with an unknown
    // value and a bad user name stop the parse, while out-of-range numbers only warn.
    int run(SpookConf *conf)
    {
        while (peek().kind != Token::end) {
            if (peek().kind != Token::word)
                return fail("expected a statement");
            /* a block: Kind Word { ... } */
            if (toks[pos + 1].kind == Token::word && toks[pos + 2].kind == Token::open) {
                std::string kind = toks[pos].value;
                pos += 3;
                int rc = same(kind, "Input")          ? input_block(conf)
                         : same(kind, "RTSP-Handler") ? handler_block(conf)
                                                      : skip_block();
                if (rc != 0)
                    return -1;
                continue;
            }
            std::vector<std::string> a;
            int line;
            if (statement(&a, &line) != 0)
                return -1;
            // a is non-empty here because peek() was a word, so a[0] is always present.
            const std::string &k = a[0];
            /* A value out of range drops its line, not the whole file: the
             * server still serves what the rest of it says. */
            int lo = 0, hi = 0, port = 0;
            if (same(k, "Port") && a.size() == 2) {
                if (parse_int(a[1], 0, 65535, &port)) /* 0: any free port */
                    conf->port = port;
                else
                    warn(line, "Port \"" + a[1] + "\" is not 0 to 65535: dropped");
            } else if (same(k, "RtpRange") && a.size() == 3) {
                if (parse_int(a[1], 0, 65535, &lo) && parse_int(a[2], 0, 65535, &hi) && lo <= hi) {
                    conf->rtp_min = lo;
                    conf->rtp_max = hi;
                } else {
                    warn(line,
                         "RtpRange \"" + a[1] + " " + a[2] + "\" is not a range of ports: dropped");
                }
            } else if (same(k, "HttpPort") && a.size() == 2) {
                if (parse_int(a[1], 0, 65535, &port))
                    conf->http_port = port;
                else
                    warn(line, "HttpPort \"" + a[1] + "\" is not 0 to 65535: dropped");
            } else if (same(k, "MaxClients") && a.size() == 2) {
                // port is only reused here as a scratch int for the client count.
                if (parse_int(a[1], 1, 100000, &port))
                    conf->max_clients = port;
                else
                    warn(line, "MaxClients \"" + a[1] + "\" is not 1 to 100000: dropped");
            } else if (same(k, "Auth") && a.size() == 2) {
                if (same(a[1], "basic"))
                    conf->auth = SpookAuth::basic;
                else if (same(a[1], "digest"))
                    conf->auth = SpookAuth::digest;
                else if (same(a[1], "none"))
                    conf->auth = SpookAuth::none;
                else
                    return fail("Auth is basic, digest or none");
            } else if (same(k, "Realm") && a.size() == 2) {
                conf->realm = a[1];
            } else if (same(k, "User") && a.size() == 3) {
                // Only the name is checked, since ':' would split a user:password pair; the
                // password is taken as written.
                if (a[1].empty() || a[1].find(':') != std::string::npos)
                    return fail("bad user name");
                conf->users.push_back({a[1], a[2]});
            }
            /* FrameHeap and anything else are the link side's or nobody's */
        }
        return 0;
    }
};

/* "a=1&b=2" into pairs; a pair without '=' has an empty value. */
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string &q)
{
    // Empty items are skipped and a value is split at the first '='. For example, "a=1&&b&x=p=q"
    // gives (a,1), (b,""), (x,"p=q"). No percent-decoding is done.
    std::vector<std::pair<std::string, std::string>> out;
    if (q.empty())
        return out;
    for (const std::string &item : split(q, '&')) {
        if (item.empty())
            continue;
        size_t eq = item.find('=');
        if (eq == std::string::npos)
            out.emplace_back(item, "");
        else
            out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    return out;
}

bool known_property(const std::string &name)
{
    // These are the property names a request may use to narrow the handler choice. Other query
    // keys never reject a handler.
    return same(name, "videocodec") || same(name, "resolution") || same(name, "audio") ||
           same(name, "roi");
}

const SpookProperty *property_of(const SpookHandler &h, const std::string &name)
{
    // The first property with a case-insensitively equal name wins.
    for (const SpookProperty &p : h.properties)
        if (same(p.name, name.c_str()))
            return &p;
    return nullptr;
}

} // namespace

SpookCodec spook_codec_of(const std::string &f)
{
    static const struct {
        const char *word;
        SpookCodec codec;
    } table[] = {
        {"h264", SpookCodec::h264},       {"mpeg4", SpookCodec::mpeg4},
        {"mjpeg", SpookCodec::mjpeg},     {"g711u", SpookCodec::pcmu},
        {"g726-24", SpookCodec::g726_24}, {"g726-32", SpookCodec::g726_32},
        {"amr", SpookCodec::amr},         {"aac", SpookCodec::aac},
    };
    // The lookup is case-insensitive, and an unlisted format gives none.
    for (const auto &t : table)
        if (same(f, t.word))
            return t.codec;
    return SpookCodec::none;
}

bool spook_codec_is_video(SpookCodec c)
{
    return c == SpookCodec::h264 || c == SpookCodec::mpeg4 || c == SpookCodec::mjpeg;
}

int spook_conf_parse(const std::string &text, SpookConf *conf, std::string *err,
                     std::vector<std::string> *warnings)
{
    // conf is not cleared first. Scalars are overridden only by statements present, and inputs,
    // handlers and users are appended, so a second file can add to a loaded configuration. On
    // failure conf may already hold part of the text.
    std::string scratch;
    if (!err)
        err = &scratch;
    Parser p;
    p.err = err;
    p.warnings = warnings;
    if (tokenize(text, &p.toks, err) != 0)
        return -1;
    /* two tokens of look-ahead past the end are always there */
    p.toks.push_back(p.toks.back());
    p.toks.push_back(p.toks.back());
    if (p.run(conf) != 0)
        return -1;
    // Tracks are matched to inputs' Output by exact text. A track with no input is removed with a
    // warning, and a handler left with no tracks is later skipped by spook_conf_select.
    for (SpookHandler &h : conf->handlers) {
        std::vector<std::string> kept;
        for (const std::string &t : h.tracks) {
            if (spook_conf_input(*conf, t))
                kept.push_back(t);
            else if (warnings)
                warnings->push_back("handler " + h.path + ": no input for track \"" + t + "\"");
        }
        h.tracks = kept;
    }
    return 0;
}

int spook_conf_load(const std::string &path, SpookConf *conf, std::string *err,
                    std::vector<std::string> *warnings)
{
    // The whole file is read in binary mode, so the text reaches the tokenizer byte for byte.
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        if (err)
            *err = "cannot read " + path;
        return -1;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    if (spook_conf_parse(ss.str(), conf, err, warnings) != 0) {
        if (err)
            *err = path + ": " + *err;
        return -1;
    }
    return 0;
}

const SpookInput *spook_conf_input(const SpookConf &conf, const std::string &output)
{
    for (const SpookInput &in : conf.inputs)
        if (in.output == output)
            return &in;
    return nullptr;
}

// This returns the index of the best handler for the request, or -1 when none fits. The path and
// each alias are tried as entries, and an entry may carry its own query such as
// "/live?videocodec=h264". The entry's path must equal abspath exactly, case included.
int spook_conf_select(const SpookConf &conf, const std::string &abspath, const std::string &query)
{
    auto request = query_pairs(query);
    int best = -1;
    long best_score = -1;
    for (size_t i = 0; i < conf.handlers.size(); i++) {
        const SpookHandler &h = conf.handlers[i];
        if (h.tracks.empty())
            continue;
        std::vector<std::string> entries = {h.path};
        entries.insert(entries.end(), h.aliases.begin(), h.aliases.end());
        for (const std::string &entry : entries) {
            size_t q = entry.find('?');
            std::string entry_path = entry.substr(0, q);
            if (entry_path != abspath)
                continue;
            auto implied = query_pairs(q == std::string::npos ? "" : entry.substr(q + 1));
            /* every pair the entry is written with must be asked for */
            bool ok = true;
            // Each pair written into the entry must appear in the request, with key and value both
            // compared without regard to case.
            for (auto &[k, v] : implied) {
                bool found = false;
                for (auto &[rk, rv] : request)
                    found = found || (same(rk, k.c_str()) && same(rv, v.c_str()));
                ok = ok && found;
            }
            /* every property asked for must be one of the handler's values */
            for (auto &[rk, rv] : request) {
                if (!ok)
                    break;
                bool by_entry = false;
                for (auto &[k, v] : implied)
                    by_entry = by_entry || same(rk, k.c_str());
                if (by_entry)
                    continue;
                const SpookProperty *p = property_of(h, rk);
                if (!p) {
                    ok = !known_property(rk); /* other query words are not ours */
                    continue;
                }
                bool any = false;
                for (const std::string &v : p->values)
                    any = any || same(v, rv.c_str());
                ok = any;
            }
            if (!ok)
                continue;
            /* the closest entry wins, then the handler preferred for what the
             * request leaves out, then the first written */
            long score = (long)implied.size() * 10000;
            bool asked_any = false;
            for (auto &[rk, rv] : request)
                asked_any = asked_any || known_property(rk);
            if (!asked_any && h.is_default)
                score += 1000;
            for (const SpookProperty &p : h.properties) {
                bool asked = false;
                for (auto &[rk, rv] : request)
                    asked = asked || same(rk, p.name.c_str());
                if (!asked && p.preferred)
                    score += 1;
            }
            // The strict comparison means that on equal scores the earlier handler keeps the
            // choice.
            if (score > best_score) {
                best_score = score;
                best = (int)i;
            }
        }
    }
    return best;
}
