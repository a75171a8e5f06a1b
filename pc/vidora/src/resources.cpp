// The viewer's bitmaps, drawn here in the colours of its tool strip (the
// panels' caption is lilac on white).
#include <vidora/resources.h>

namespace vidora
{

namespace
{

constexpr COLORREF kPanel = RGB(255, 255, 255);
constexpr COLORREF kGrooveEdge = RGB(150, 110, 170);
constexpr COLORREF kGrooveShade = RGB(220, 170, 235);
constexpr COLORREF kGroove = RGB(245, 200, 255);
constexpr COLORREF kKnobEdge = RGB(70, 30, 90);

void Fill(HDC dc, const RECT &rc, COLORREF c)
{
    HBRUSH b = CreateSolidBrush(c);
    FillRect(dc, &rc, b);
    DeleteObject(b);
}

void Frame(HDC dc, const RECT &rc, COLORREF c)
{
    HBRUSH b = CreateSolidBrush(c);
    FrameRect(dc, &rc, b);
    DeleteObject(b);
}

// Rounds a rectangle's corners off by painting them in the background.
void RoundCorners(HDC dc, const RECT &rc, COLORREF background)
{
    SetPixel(dc, rc.left, rc.top, background);
    SetPixel(dc, rc.right - 1, rc.top, background);
    SetPixel(dc, rc.left, rc.bottom - 1, background);
    SetPixel(dc, rc.right - 1, rc.bottom - 1, background);
}

void DrawChannel(HDC dc, int cx, int cy)
{
    Fill(dc, RECT{0, 0, cx, cy}, kPanel);
    const int top = cy / 2 - 3;
    const RECT groove{3, top, cx - 3, top + 6};
    Fill(dc, groove, kGroove);
    Fill(dc, RECT{groove.left + 1, top + 1, groove.right - 1, top + 2}, kGrooveShade);
    Frame(dc, groove, kGrooveEdge);
    RoundCorners(dc, groove, kPanel);
}

// One knob per frame: at rest, lighter under the pointer, darker pressed.
void DrawThumb(HDC dc, int, int cy)
{
    const COLORREF body[] = {RGB(128, 64, 160), RGB(170, 105, 205), RGB(90, 40, 120)};
    const COLORREF light[] = {RGB(190, 150, 215), RGB(220, 185, 240), RGB(125, 75, 155)};
    for (int f = 0; f < 3; f++) {
        const RECT knob{f * 8, 0, f * 8 + 8, cy};
        Fill(dc, knob, body[f]);
        // A highlight down the left and along the top, the edge around.
        Fill(dc, RECT{knob.left + 1, 1, knob.left + 2, cy - 1}, light[f]);
        Fill(dc, RECT{knob.left + 1, 1, knob.right - 1, 2}, light[f]);
        Frame(dc, knob, kKnobEdge);
        RoundCorners(dc, knob, kPanel);
    }
}

// A tile in the caption's lilac with three bars: the menu behind it.
void DrawToolIcon(HDC dc, int cx, int cy)
{
    constexpr COLORREF kButtonFace = RGB(225, 225, 225);
    Fill(dc, RECT{0, 0, cx, cy}, kButtonFace);
    const RECT tile{2, 2, cx - 2, cy - 2};
    Fill(dc, tile, kGroove);
    Frame(dc, tile, RGB(128, 64, 160));
    RoundCorners(dc, tile, kButtonFace);
    for (int bar = 0; bar < 3; bar++) {
        const int y = 9 + bar * 6;
        Fill(dc, RECT{8, y, cx - 8, y + 3}, RGB(128, 64, 160));
    }
}

struct BitmapResource {
    int id;
    int cx, cy;
    void (*draw)(HDC dc, int cx, int cy);
};

constexpr BitmapResource kBitmaps[] = {
    {IDI_TOOL_BUTTON, 32, 32, DrawToolIcon},
    {IDB_SLIDER_THUMB, 24, 14, DrawThumb},
    {IDB_SLIDER_CHANNEL, 138, 18, DrawChannel},
};

} // namespace

HBITMAP LoadBitmapResource(int id)
{
    for (const BitmapResource &r : kBitmaps) {
        if (r.id != id)
            continue;
        HBITMAP bmp = CreateCompatibleBitmap(0, r.cx, r.cy);
        HDC dc = CreateCompatibleDC(0);
        HGDIOBJ old = SelectObject(dc, bmp);
        r.draw(dc, r.cx, r.cy);
        SelectObject(dc, old);
        DeleteDC(dc);
        return bmp;
    }
    return 0;
}

} // namespace vidora
