// camweb's CGIs as a logged-in client reaches them: a request is read as
// the server reads it and handed to the CGI of its path, with the store in
// a private root (the motion windows' list, the settings update's pairs,
// the motion stream's filter, the talk-back's type).
#include "camweb.h"

#include <cstdint>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include "scratch_root.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::make_scratch_root("camweb", {"/tmp", "/var", "/etc"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view in(reinterpret_cast<const char *>(data), size);
    camweb::HttpRequest req;
    size_t consumed = 0;
    if (camweb::parse_request(in, &req, &consumed) != camweb::ParseResult::Done)
        return 0;
    req.user = "root";
    for (const camweb::CgiRoute &route : camweb::cgi_routes()) {
        if (req.path != route.path)
            continue;
        camweb::CgiReply reply = route.handler(req);
        if (camweb::status_text(reply.status) == nullptr)
            __builtin_trap();
        if (reply.body.size() > (1u << 20))
            __builtin_trap();
    }
    return 0;
}
