// The SDL2 window of kinmap-host. Software rendering, so it works on any X
// server (Xvfb included).
#include "sdl_window.h"

#include <SDL.h>

#include <utility>

// Memory the display libraries keep for the process's life (the X client
// and the session bus connection SDL opens) is not a leak of the host's;
// the leak checker of a sanitizer build reads this list.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libdbus-1.so\nleak:libX11.so\nleak:libSDL2\n";
}

namespace kinmap
{

struct SdlWindow::Impl {
    SDL_Window *window = nullptr;
    SDL_Renderer *renderer = nullptr;
    SDL_Texture *texture = nullptr;
    int texWidth = 0, texHeight = 0;
    bool closed = false;
    bool exposed = true; // shown, uncovered or resized since the last TakeExposed

    ~Impl()
    {
        if (texture)
            SDL_DestroyTexture(texture);
        if (renderer)
            SDL_DestroyRenderer(renderer);
        if (window)
            SDL_DestroyWindow(window);
        // The video subsystem stays up until the process ends: quitting it
        // unloads the display libraries, and what they keep could then no
        // longer be told apart from the host's own leaks.
    }
};

std::unique_ptr<SdlWindow> SdlWindow::Open(const std::string &title, int cx, int cy,
                                           std::string *err)
{
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        *err = SDL_GetError();
        return nullptr;
    }
    std::unique_ptr<SdlWindow> w(new SdlWindow);
    w->impl_ = std::make_unique<Impl>();
    Impl &i = *w->impl_;
    i.window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, cx,
                                cy, SDL_WINDOW_SHOWN);
    if (i.window)
        i.renderer = SDL_CreateRenderer(i.window, -1, SDL_RENDERER_SOFTWARE);
    if (!i.window || !i.renderer) {
        *err = SDL_GetError();
        return nullptr;
    }
    return w;
}

SdlWindow::~SdlWindow() = default;

void SdlWindow::Present(const pcwin::Surface &s)
{
    Impl &i = *impl_;
    if (i.closed)
        return;
    if (!i.texture || i.texWidth != s.width() || i.texHeight != s.height()) {
        if (i.texture)
            SDL_DestroyTexture(i.texture);
        // Surface pixels are 0x00RRGGBB words: SDL's RGB888.
        i.texture = SDL_CreateTexture(i.renderer, SDL_PIXELFORMAT_RGB888,
                                      SDL_TEXTUREACCESS_STREAMING, s.width(), s.height());
        i.texWidth = s.width();
        i.texHeight = s.height();
        if (!i.texture)
            return;
    }
    std::vector<uint32_t> px = s.copy();
    SDL_UpdateTexture(i.texture, nullptr, px.data(), s.width() * 4);
    SDL_RenderClear(i.renderer);
    SDL_RenderCopy(i.renderer, i.texture, nullptr, nullptr);
    SDL_RenderPresent(i.renderer);
}

bool SdlWindow::Closed()
{
    Impl &i = *impl_;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        if (e.type == SDL_QUIT)
            i.closed = true;
        if (e.type == SDL_RENDER_TARGETS_RESET || e.type == SDL_RENDER_DEVICE_RESET)
            i.exposed = true;
        if (e.type != SDL_WINDOWEVENT)
            continue;
        switch (e.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
            i.closed = true;
            break;
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            i.exposed = true;
            break;
        default:
            break;
        }
    }
    return i.closed;
}

bool SdlWindow::TakeExposed()
{
    Closed(); // takes the pending events
    return std::exchange(impl_->exposed, false);
}

} // namespace kinmap
