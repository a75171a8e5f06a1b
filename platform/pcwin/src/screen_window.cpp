// The on-screen window on SDL2.
#include <pcwin/screen_window.h>

#include <pcwin/gdi.h>
#include <pcwin/input.h>

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// Memory the display libraries keep for the process's life (the X client
// and the session bus connection SDL opens) is not a leak of the host's;
// the leak checker of a sanitizer build reads this list.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libdbus-1.so\nleak:libX11.so\nleak:libSDL2\n";
}

namespace pcwin
{

namespace
{

// The Windows virtual-key code of an SDL key: letters and digits are their
// upper-case characters, as on Windows.
WPARAM virtual_key(SDL_Keycode k)
{
    switch (k) {
    case SDLK_UP:
        return VK_UP;
    case SDLK_DOWN:
        return VK_DOWN;
    case SDLK_LEFT:
        return VK_LEFT;
    case SDLK_RIGHT:
        return VK_RIGHT;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
        return VK_RETURN;
    case SDLK_HOME:
        return VK_HOME;
    case SDLK_END:
        return VK_END;
    case SDLK_PAGEUP:
        return VK_PRIOR;
    case SDLK_PAGEDOWN:
        return VK_NEXT;
    default:
        break;
    }
    if (k >= 'a' && k <= 'z')
        return static_cast<WPARAM>(k) - 'a' + 'A';
    return static_cast<WPARAM>(k & 0xFF);
}

} // namespace

struct ScreenWindow::Impl {
    HWND control = 0;
    std::function<HWND()> fullScreen;
    SDL_Window *window = nullptr;
    SDL_Renderer *renderer = nullptr;
    SDL_Texture *texture = nullptr;
    int texW = 0, texH = 0;
    // What the texture holds (GetWindowPictureStamp): an unchanged picture
    // is neither composed nor copied again.
    std::vector<uint64_t> texStamp;
    bool exposed = true;               // the window must be drawn again (shown, exposed, resized)
    UINT buttons = 0;                  // MK_* of the buttons held
    HWND shown = 0;                    // the layer window on screen
    HWND pressed = 0;                  // the window that took the press, while a button is held
    int restoreX = 0, restoreY = 0;    // where the window stood before full screen
    std::vector<HWND> popups;          // the pop-ups on the screen, as last reported
    std::map<HWND, std::string> names; // and what they were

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
        // longer be told apart from the host's own leaks (the list above
        // names them by library).
    }

    // The control, or its full-screen window while that is up.
    HWND target() const
    {
        HWND fs = fullScreen ? fullScreen() : 0;
        return fs && IsWindowVisible(fs) ? fs : control;
    }

    UINT keys(SDL_Keymod mod) const
    {
        UINT k = buttons;
        if (mod & KMOD_SHIFT)
            k |= MK_SHIFT;
        if (mod & KMOD_CTRL)
            k |= MK_CONTROL;
        return k;
    }

    // The mouse goes to the shown child under the pointer (a panel's button,
    // slider or box), or to the window that holds the mouse; once pressed,
    // the press's window keeps it until every button is up, as on Windows.
    void mouse(UINT msg, int x, int y)
    {
        const HWND top = target();
        HWND to = GetCapture();
        if (!to)
            to = pressed;
        if (!to) {
            to = top;
            POINT in{x, y};
            // A pop-up under the pointer stands over the window; while a
            // modal one is up, the windows below it take no input.
            POINT at{x, y};
            ClientToScreen(top, &at);
            // Windows below the one shown (the control under its full-screen
            // window) are covered and take nothing.
            const std::vector<HWND> popups = GetPopupWindowsOver(top);
            const HWND modal = GetModalWindow();
            bool belowModal = modal != 0;
            HWND hit = 0;
            for (HWND p : popups) {
                if (p == modal)
                    belowModal = false;
                RECT rc;
                if (GetWindowRect(p, &rc) && at.x >= rc.left && at.x < rc.right && at.y >= rc.top &&
                    at.y < rc.bottom) {
                    hit = belowModal ? 0 : p;
                    in = POINT{at.x - rc.left, at.y - rc.top};
                }
            }
            if (hit)
                to = hit;
            else if (modal)
                return;
            for (HWND child;
                 (child = ChildWindowFromPointEx(to, in, CWP_SKIPINVISIBLE)) && child != to;) {
                RECT outer, inner;
                GetWindowRect(to, &outer);
                GetWindowRect(child, &inner);
                in.x -= inner.left - outer.left;
                in.y -= inner.top - outer.top;
                to = child;
            }
        }
        POINT pt{x, y};
        ClientToScreen(top, &pt);
        ScreenToClient(to, &pt);
        if (buttons && !pressed)
            pressed = to;
        else if (!buttons)
            pressed = 0;
        PostMessage(to, msg, keys(SDL_GetModState()), MAKELPARAM(pt.x, pt.y));
    }

    void handle(const SDL_Event &e, bool *open)
    {
        switch (e.type) {
        case SDL_QUIT:
            *open = false;
            break;
        case SDL_MOUSEMOTION:
            mouse(WM_MOUSEMOVE, e.motion.x, e.motion.y);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            const bool down = e.type == SDL_MOUSEBUTTONDOWN;
            UINT bit = 0, msg = 0;
            switch (e.button.button) {
            case SDL_BUTTON_LEFT:
                bit = MK_LBUTTON;
                msg = down ? (e.button.clicks == 2 ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN)
                           : WM_LBUTTONUP;
                break;
            case SDL_BUTTON_MIDDLE:
                bit = MK_MBUTTON;
                msg = down ? WM_MBUTTONDOWN : WM_MBUTTONUP;
                break;
            case SDL_BUTTON_RIGHT:
                bit = MK_RBUTTON;
                msg = down ? WM_RBUTTONDOWN : WM_RBUTTONUP;
                break;
            default:
                return;
            }
            buttons = down ? buttons | bit : buttons & ~bit;
            mouse(msg, e.button.x, e.button.y);
            break;
        }
        case SDL_MOUSEWHEEL: {
            // The wheel's position is in screen coordinates.
            int x = 0, y = 0;
            SDL_GetMouseState(&x, &y);
            POINT pt{x, y};
            ClientToScreen(target(), &pt);
            const int delta = e.wheel.y * WHEEL_DELTA;
            // While a modal window is up the wheel is its own: it goes to
            // the part of it under the pointer (a dialog's list).
            HWND to = target();
            if (const HWND modal = GetModalWindow()) {
                to = modal;
                RECT outer;
                GetWindowRect(modal, &outer);
                POINT in{pt.x - outer.left, pt.y - outer.top};
                for (HWND child;
                     (child = ChildWindowFromPointEx(to, in, CWP_SKIPINVISIBLE)) && child != to;) {
                    RECT inner;
                    GetWindowRect(to, &outer);
                    GetWindowRect(child, &inner);
                    in.x -= inner.left - outer.left;
                    in.y -= inner.top - outer.top;
                    to = child;
                }
            }
            PostMessage(to, WM_MOUSEWHEEL,
                        MAKEWPARAM(static_cast<int>(keys(SDL_GetModState())), delta),
                        MAKELPARAM(pt.x, pt.y));
            break;
        }
        case SDL_WINDOWEVENT:
            switch (e.window.event) {
            case SDL_WINDOWEVENT_LEAVE:
                PointerLeft();
                break;
            case SDL_WINDOWEVENT_SHOWN:
            case SDL_WINDOWEVENT_EXPOSED:
            case SDL_WINDOWEVENT_RESTORED:
            case SDL_WINDOWEVENT_SIZE_CHANGED:
                exposed = true;
                break;
            default:
                break;
            }
            break;
        case SDL_RENDER_TARGETS_RESET:
        case SDL_RENDER_DEVICE_RESET:
            // What the texture held may be lost with the renderer's memory.
            texStamp.clear();
            break;
        case SDL_KEYDOWN: {
            // A menu holding the mouse, or a modal window, takes the keys.
            HWND to = GetCapture();
            if (!to)
                to = GetModalWindow();
            if (!to)
                to = target();
            PostMessage(to, WM_KEYDOWN, virtual_key(e.key.keysym.sym), 0);
            break;
        }
        default:
            break;
        }
    }

    // Says on standard output which pop-ups came and went, so a person or
    // a script knows what stands on the screen.
    void report_popups()
    {
        std::vector<HWND> now = GetPopupWindowsOver(target());
        for (HWND p : now)
            if (std::find(popups.begin(), popups.end(), p) == popups.end())
                printf("shown %s\n", describe(p).c_str());
        for (HWND p : popups)
            if (std::find(now.begin(), now.end(), p) == now.end())
                printf("gone %s\n", names[p].c_str());
        for (HWND p : now)
            names[p] = describe(p);
        std::erase_if(names, [&](const auto &kv) {
            return std::find(now.begin(), now.end(), kv.first) == now.end();
        });
        if (now != popups)
            fflush(stdout);
        popups = std::move(now);
    }

    static std::string describe(HWND p)
    {
        const std::string title = GetWindowTextString(p);
        RECT rc{};
        GetWindowRect(p, &rc);
        char where[64];
        snprintf(where, sizeof where, " %d,%d %dx%d", static_cast<int>(rc.left),
                 static_cast<int>(rc.top), static_cast<int>(rc.width()),
                 static_cast<int>(rc.height()));
        return (title.empty() ? std::string("menu") : "dialog \"" + title + "\"") + where;
    }

    void present()
    {
        report_popups();
        const HWND h = target();
        std::vector<uint64_t> stamp = GetScreenPictureStamp(h);
        const bool changed = h != shown || !texture || stamp != texStamp;
        if (!changed && !exposed)
            return;
        if (changed) {
            // Drawing that lands after the stamp was taken shows in this
            // picture and moves the stamp again: shown twice, never missed.
            auto surface = CaptureWithPopups(h);
            if (!surface)
                return;
            const int w = surface->width(), hgt = surface->height();
            if (h != shown) {
                // Full screen covers the display from its corner, without a
                // border; back to the window's own place and size after.
                if (shown == control)
                    SDL_GetWindowPosition(window, &restoreX, &restoreY);
                const bool full = h != control;
                SDL_SetWindowBordered(window, full ? SDL_FALSE : SDL_TRUE);
                SDL_SetWindowSize(window, w, hgt);
                if (full)
                    SDL_SetWindowPosition(window, 0, 0);
                else
                    SDL_SetWindowPosition(window, restoreX, restoreY);
                shown = h;
            } else if (h == control) {
                // A pop-up larger than the control grows the window to
                // show it whole; the window shrinks back when it goes.
                int cw = 0, ch = 0;
                SDL_GetWindowSize(window, &cw, &ch);
                if (cw != w || ch != hgt)
                    SDL_SetWindowSize(window, w, hgt);
            }
            if (!texture || w != texW || hgt != texH) {
                if (texture)
                    SDL_DestroyTexture(texture);
                texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGB888,
                                            SDL_TEXTUREACCESS_STREAMING, w, hgt);
                texW = w;
                texH = hgt;
            }
            if (!texture)
                return;
            const std::vector<uint32_t> px = surface->copy();
            SDL_UpdateTexture(texture, nullptr, px.data(), w * 4);
            texStamp = std::move(stamp);
        }
        exposed = false;
        SDL_RenderClear(renderer);
        SDL_RenderCopy(renderer, texture, nullptr, nullptr);
        SDL_RenderPresent(renderer);
    }
};

std::unique_ptr<ScreenWindow> ScreenWindow::open(HWND control, std::function<HWND()> fullScreen,
                                                 int cx, int cy, const std::string &title,
                                                 const char *prog)
{
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "%s: no display for the window: %s\n", prog, SDL_GetError());
        return nullptr;
    }
    // Without a display SDL falls back to a driver that draws nowhere: the
    // window would be up for no one to see or close. Such a driver serves
    // only when asked for by name (SDL_VIDEODRIVER).
    const char *driver = SDL_GetCurrentVideoDriver();
    const char *asked = getenv("SDL_VIDEODRIVER");
    if (driver && (!strcmp(driver, "offscreen") || !strcmp(driver, "dummy")) &&
        !(asked && *asked)) {
        const char *display = getenv("DISPLAY");
        if (display && *display)
            fprintf(stderr, "%s: no display for the window (cannot open DISPLAY %s)\n", prog,
                    display);
        else
            fprintf(stderr, "%s: no display for the window (DISPLAY is not set)\n", prog);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return nullptr;
    }
    // The layer's screen is the display's, so full screen covers it.
    SDL_Rect bounds;
    if (SDL_GetDisplayBounds(0, &bounds) == 0 && bounds.w > 0 && bounds.h > 0)
        SetScreenSize(bounds.w, bounds.h);
    std::unique_ptr<ScreenWindow> w(new ScreenWindow);
    w->impl_ = std::make_unique<Impl>();
    Impl &m = *w->impl_;
    m.control = control;
    m.fullScreen = std::move(fullScreen);
    m.window =
        SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, cx, cy, 0);
    if (m.window)
        m.renderer = SDL_CreateRenderer(m.window, -1, SDL_RENDERER_SOFTWARE);
    if (!m.window || !m.renderer) {
        fprintf(stderr, "%s: the window could not be made: %s\n", prog, SDL_GetError());
        return nullptr;
    }
    m.shown = control;
    m.present();
    return w;
}

ScreenWindow::~ScreenWindow() = default;

bool ScreenWindow::service()
{
    bool open = true;
    SDL_Event e;
    while (SDL_PollEvent(&e))
        impl_->handle(e, &open);
    impl_->present();
    return open;
}

bool ScreenWindow::screenshot(const std::string &path)
{
    Impl &m = *impl_;
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(m.renderer, &w, &h);
    if (w <= 0 || h <= 0)
        return false;
    // The pixels as the window shows them, read back from its renderer
    // before they are presented.
    SDL_RenderClear(m.renderer);
    if (m.texture)
        SDL_RenderCopy(m.renderer, m.texture, nullptr, nullptr);
    auto s = std::make_shared<Surface>(w, h);
    {
        std::lock_guard lk(s->lock());
        if (SDL_RenderReadPixels(m.renderer, nullptr, SDL_PIXELFORMAT_RGB888, s->pixels().data(),
                                 w * 4) != 0)
            return false;
    }
    return WriteSurfacePng(*s, path);
}

} // namespace pcwin
