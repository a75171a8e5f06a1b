// camweb's reading of what a client sends: the request (line, headers,
// query, body bound), the Basic credentials of its Authorization header and
// the form pairs of a body, all from the same bytes.
#include "camweb.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view in(reinterpret_cast<const char *>(data), size);
    camweb::HttpRequest req;
    size_t consumed = 0;
    camweb::ParseResult r = camweb::parse_request(in, &req, &consumed);
    if (r == camweb::ParseResult::Done) {
        if (consumed > size || consumed == 0)
            __builtin_trap();
        std::string user, password;
        if (const std::string *auth = req.header("Authorization"))
            camweb::basic_credentials(*auth, &user, &password);
        std::string decoded;
        camweb::percent_decode(req.body, &decoded, true);
        (void)req.param("action");
    }
    // The head alone, as an upload reads it.
    size_t head_len = 0, body_len = 0;
    bool has_length = false;
    if (camweb::parse_head(in, &req, &head_len, &body_len, &has_length) ==
            camweb::ParseResult::Done &&
        head_len > size)
        __builtin_trap();
    std::string user, password;
    camweb::basic_credentials(in, &user, &password);
    return 0;
}
