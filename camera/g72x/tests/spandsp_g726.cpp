// Loader of spandsp's G.726 (see spandsp_g726.h). This file includes only
// spandsp's declarations, never ours.
#include "spandsp_g726.h"

#include <dlfcn.h>
#include <stdexcept>
#include <string>

#include <spandsp/telephony.h>

#include <spandsp/g726.h>

namespace g72x_test
{
namespace
{

struct Api {
    decltype(&::g726_init) init = nullptr;
    decltype(&::g726_free) free = nullptr;
    decltype(&::g726_encode) encode = nullptr;
    decltype(&::g726_decode) decode = nullptr;
};

template <typename F> void bind(void *lib, const char *name, F *fn)
{
    *fn = reinterpret_cast<F>(dlsym(lib, name));
    if (!*fn)
        throw std::runtime_error(std::string("spandsp: no symbol ") + name);
}

// Loaded once for the test program's life. RTLD_LOCAL keeps its names out
// of the global scope; the test program exports none of its own, so
// spandsp's calls stay inside spandsp.
const Api &api()
{
    static const Api a = [] {
        void *lib = dlopen(SPANDSP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            throw std::runtime_error(std::string("cannot load spandsp: ") + dlerror());
        Api r;
        bind(lib, "g726_init", &r.init);
        bind(lib, "g726_free", &r.free);
        bind(lib, "g726_encode", &r.encode);
        bind(lib, "g726_decode", &r.decode);
        return r;
    }();
    return a;
}

} // namespace

SpandspG726::SpandspG726(int bit_rate)
{
    state_ = api().init(nullptr, bit_rate, G726_ENCODING_LINEAR, G726_PACKING_LEFT);
    if (!state_)
        throw std::runtime_error("spandsp refused G.726 at " + std::to_string(bit_rate));
}

SpandspG726::~SpandspG726()
{
    if (state_)
        api().free(static_cast<g726_state_t *>(state_));
}

std::vector<uint8_t> SpandspG726::encode(const std::vector<int16_t> &pcm)
{
    std::vector<uint8_t> out(pcm.size() + 8);
    int n = api().encode(static_cast<g726_state_t *>(state_), out.data(), pcm.data(),
                         static_cast<int>(pcm.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::vector<int16_t> SpandspG726::decode(const uint8_t *codes, size_t size)
{
    std::vector<int16_t> out(size * 8 / 2 + 8);
    int n = api().decode(static_cast<g726_state_t *>(state_), out.data(), codes,
                         static_cast<int>(size));
    out.resize(static_cast<size_t>(n));
    return out;
}

} // namespace g72x_test
