// The watchdogs' shared world: commands, the native HTTP fetch and the
// public-address lookup over the IP-echo pages.
#include <watch/watch.h>

#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <syslog.h>
#include <vector>

#include <cambase/base.h>
#include <nvram/nvram.h>

namespace
{

// Limits each echo-page fetch, applied both to connecting and to the whole transfer.
constexpr int ECHO_TIMEOUT_S = 30;
constexpr size_t BODY_LIMIT = 64 * 1024; /* an echo page or a CGI answer is small */

void real_run(void *, const char *cmd)
{
    run_shell(cmd);
}

// Copies the null-terminated argv into strings and spawns it with a 30-second limit. When cap is
// nonzero, out is emptied first, so a failed spawn leaves an empty string. A status of 0 or above
// returns 0 with the output cut to cap - 1 characters.
int real_capture(void *, const char *const *argv, char *out, size_t cap)
{
    std::vector<std::string> args;
    for (const char *const *a = argv; *a; a++)
        args.emplace_back(*a);
    SpawnOptions o;
    o.timeout_ms = 30000;
    SpawnResult r = spawn(args, o);
    if (cap)
        out[0] = '\0';
    if (r.status < 0)
        return -1;
    if (cap)
        snprintf(out, cap, "%s", r.out.c_str());
    return 0;
}

// ctx is the tag pointer stored by watch_real_ops, so lookups print their lines under that tag.
int real_lookup(void *ctx, char *addr, size_t cap)
{
    return watch_public_ip((const char *)ctx, addr, cap);
}

void real_log(void *, const char *line)
{
    cam_syslog(LOG_ERR, "%s", line);
}

// libcurl write callback: returning anything other than len makes curl stop with a write error.
// For example, with 60000 bytes held, an 8000-byte chunk gives 68000 > 65536, so 0 is returned and
// watch_http_get returns -1, with the body holding the earlier bytes.
size_t collect(char *data, size_t size, size_t n, void *user)
{
    auto *body = (std::string *)user;
    size_t len = size * n;
    if (body->size() + len > BODY_LIMIT)
        return 0; /* ends the transfer */
    body->append(data, len);
    return len;
}

// curl_global_init must run once before any easy handle; call_once keeps threads that fetch at the
// same moment from running it twice.
void curl_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

// The tag pointer is kept unowned as the context, so it must stay valid as long as the ops are
// used.
extern "C" WatchOps watch_real_ops(const char *tag)
{
    return WatchOps{(void *)tag, real_run, real_capture, real_lookup, real_log};
}

// Returns 0 only when the transfer completed; the HTTP code comes separately, so a 404 page still
// returns 0 with *status 404.
int watch_http_get(const std::string &url, const std::string &user, const std::string &pass,
                   int timeout_s, long *status, std::string *body)
{
    curl_once();
    CURL *c = curl_easy_init();
    if (!c)
        return -1;
    body->clear();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which a threaded process needs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, (long)timeout_s);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, (long)timeout_s);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, body);
    // An empty user sends no credentials at all.
    if (!user.empty()) {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, (long)CURLAUTH_BASIC);
        curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, pass.c_str());
    }
    CURLcode rc = curl_easy_perform(c);
    *status = 0;
    // *status was zeroed first, so a transfer that got no response reads 0.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
    curl_easy_cleanup(c);
    return rc == CURLE_OK ? 0 : -1;
}

extern "C" void watch_parse_echo_page(const char *page, char *addr, size_t cap)
{
    static const char mark[] = "Current IP Address: ";
    if (cap)
        addr[0] = '\0';
    /* The first line that names the address; after its last mark, up to
     * the next tag, the leading digits and dots. */
    const char *line = page;
    while (line && *line) {
        const char *end = strchr(line, '\n');
        std::string text(line, end ? (size_t)(end - line) : strlen(line));
        if (text.find("Current IP Address") != std::string::npos) {
            size_t at = text.rfind(mark);
            std::string rest = at == std::string::npos ? text : text.substr(at + sizeof mark - 1);
            size_t n = 0;
            // At most 31 characters, matching a 32-byte buffer.
            while (n < rest.size() && n < 31 &&
                   ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.'))
                n++;
            std::string ip = rest.substr(0, n);
            struct in_addr a;
            if (inet_pton(AF_INET, ip.c_str(), &a) == 1)
                snprintf(addr, cap, "%s", ip.c_str());
            return;
        }
        line = end ? end + 1 : nullptr;
    }
}

// Tries the listed pages in order, and the first that yields a valid address wins; on -1, addr is
// left unchanged.
extern "C" int watch_public_ip(const char *tag, char *addr, size_t cap)
{
    std::string pages = nvram_safe_get("Network.PublicIP.EchoPages");
    for (char &ch : pages)
        if (ch == ',' || ch == '\t')
            ch = ' ';
    size_t at = 0;
    while (at < pages.size()) {
        size_t end = pages.find(' ', at);
        if (end == std::string::npos)
            end = pages.size();
        std::string url = pages.substr(at, end - at);
        // Skips the separator, so repeated separators give empty entries, which are passed over.
        at = end + 1;
        if (url.empty())
            continue;
        long status = 0;
        std::string body;
        char ip[32] = "";
        if (watch_http_get(url, "", "", ECHO_TIMEOUT_S, &status, &body) < 0)
            printf("%s Command error!\n", tag);
        else
            watch_parse_echo_page(body.c_str(), ip, sizeof ip);
        // Printed after every attempt, empty or not.
        printf("%s pub_IP_tmp = %s\n", tag, ip);
        if (ip[0]) {
            snprintf(addr, cap, "%s", ip);
            return 0;
        }
    }
    return -1;
}

extern "C" int watch_is_yes(const char *key)
{
    // Case-insensitive, so "YES" counts; any other value, empty included, is false.
    return !strcasecmp(nvram_safe_get("%s", key), "yes");
}

extern "C" long watch_key_number(const char *key, long def)
{
    // Zero, negative or non-numeric values give def.
    return (long)cam_parse_int(nvram_safe_get("%s", key), 1, LONG_MAX).value_or(def);
}

extern "C" void watch_sleep(long seconds)
{
    // Widened before multiplying, so a large count does not overflow a 32-bit long.
    cam_sleep_ms((int64_t)seconds * 1000);
}
