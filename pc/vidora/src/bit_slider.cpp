// The bitmap-skinned slider and its thumb window.
#include <vidora/bit_slider.h>
#include <vidora/resources.h>

#include <pcwin/input.h>

#include <mutex>

namespace vidora
{

namespace
{

constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;
constexpr UINT CS_DBLCLKS = 0x0008;
constexpr int kArrowCursor = 32512;
constexpr const char *kThumbClass = "BitWnd";

// WM_SETCURSOR of a window that may have a cursor of its own.
LRESULT ShowOwnCursor(CWnd &w, HCURSOR cursor)
{
    // With no cursor of its own the window falls back to default handling; returning TRUE after
    // SetCursor tells the system the cursor has been set, so it is not replaced by the class
    // cursor.
    if (!cursor)
        return w.Default();
    SetCursor(cursor);
    return TRUE;
}

int X(LPARAM lp)
{
    // The halves are read as signed 16-bit values so points left of or above the window come out
    // negative, e.g. a low word of 0xFFF6 gives -10 rather than 65526.
    return static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lp)));
}
int Y(LPARAM lp)
{
    return static_cast<SHORT>(HIWORD(static_cast<uintptr_t>(lp)));
}

} // namespace

// ---- BitmapFrames ------------------------------------------------------------------

BitmapFrames::BitmapFrames(int id, int frameWidth, int frameHeight, bool stretch)
    : stretch_(stretch)
{
    bitmap_.m_hObject = LoadBitmapResource(id);
    // On a failed load the constructor returns before any DC, size or frame count is set, so
    // callers check Loaded() before using the frames.
    if (!bitmap_.m_hObject)
        return;
    dc_.CreateCompatibleDC(nullptr);
    dc_.SelectObject(&bitmap_);
    if (stretch_) {
        // A second copy of the same bitmap in its own DC; Draw uses it as the source whenever the
        // object was built with stretch set.
        stretchBitmap_.m_hObject = LoadBitmapResource(id);
        stretchDC_.CreateCompatibleDC(nullptr);
        stretchDC_.SelectObject(&stretchBitmap_);
    }
    if (auto s = GetBitmapSurface(bitmap_.m_hObject)) {
        width_ = s->width();
        height_ = s->height();
    }
    // The strip's shape picks its direction: a 20x60 bitmap is read as frames stacked top to
    // bottom, a 90x30 one as frames side by side.
    vertical_ = height_ > width_;
    // A frame size of zero makes the whole bitmap one frame along that axis.
    frameWidth_ = frameWidth ? frameWidth : width_;
    frameHeight_ = frameHeight ? frameHeight : height_;
    // The max(1, ...) keeps a zero frame size from dividing by zero; e.g. a 90x30 strip with
    // frameWidth 30 gives 3 frames.
    count_ = vertical_ ? height_ / std::max(1, frameHeight_) : width_ / std::max(1, frameWidth_);
}

void BitmapFrames::DrawFrame(CDC *dc, int index, bool offset, const POINT *at) const
{
    // An index outside 0..count_-1 or a null DC draws nothing.
    if (index < 0 || index >= count_ || !dc)
        return;
    // The source offset walks the strip: frame 2 of a side-by-side strip with 30-pixel frames
    // starts at sx 60, sy 0.
    const int sx = vertical_ ? 0 : index * frameWidth_;
    const int sy = vertical_ ? index * frameHeight_ : 0;
    POINT to = at ? *at : position;
    // With offset set the destination moves by the same amount, so the frame lands where it sits
    // within the strip.
    if (offset) {
        to.x += sx;
        to.y += sy;
    }
    dc->BitBlt(to.x, to.y, frameWidth_, frameHeight_, const_cast<CDC *>(&dc_), sx, sy, SRCCOPY);
}

void BitmapFrames::Draw(CDC *dc, int x, int y, int cx, int cy, int sx, int sy, bool stretch,
                        bool centre) const
{
    if (!dc || !Loaded())
        return;
    CDC *from = const_cast<CDC *>(stretch_ ? &stretchDC_ : &dc_);
    // A width or height of zero means the full bitmap size.
    cx = cx ? cx : width_;
    cy = cy ? cy : height_;
    if (centre) {
        // Centring overrides the given x and y: a 100-wide area and a 60-wide bitmap give x 20,
        // and an area smaller than the bitmap is clamped to 0.
        x = std::max(0, (cx - width_) / 2);
        y = std::max(0, (cy - height_) / 2);
    }
    if (!stretch) {
        dc->BitBlt(x, y, cx, cy, from, sx, sy, SRCCOPY);
        return;
    }
    dc->SetStretchBltMode(COLORONCOLOR);
    // The part of the bitmap from (sx, sy) to its bottom-right corner is scaled onto cx by cy;
    // COLORONCOLOR drops rows and columns instead of blending them.
    dc->StretchBlt(x, y, cx, cy, from, sx, sy, width_ - sx, height_ - sy, SRCCOPY);
}

// ---- CBitWnd -----------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CBitWnd, CWnd)
ON_MESSAGE(WM_ERASEBKGND, OnEraseBkgnd)
ON_MESSAGE(WM_SETCURSOR, OnSetCursor)
ON_MESSAGE(WM_MOUSEMOVE, OnMouseMove)
ON_MESSAGE(WM_LBUTTONDOWN, OnLButtonDown)
ON_MESSAGE(WM_LBUTTONUP, OnLButtonUp)
ON_MESSAGE(WM_MOUSEHOVER, OnMouseHover)
ON_MESSAGE(WM_MOUSELEAVE, OnMouseLeave)
END_MESSAGE_MAP()

CBitWnd::~CBitWnd() = default;

BOOL CBitWnd::Create(CWnd *parent, const RECT &rc, UINT id)
{
    // The window class is registered once per process, however many thumbs are created, and
    // call_once makes this hold across threads.
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASS wc;
        wc.className = kThumbClass;
        wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
        wc.lpfnWndProc = AfxWndProc;
        wc.hCursor = LoadCursorResource(kArrowCursor);
        wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
        RegisterClass(wc);
    });
    return CWnd::Create(kThumbClass, "", WS_CHILD | WS_VISIBLE, rc, parent, id);
}

// The current frame is drawn at the frames' own position while the background is erased; the
// message map has no paint handler, so this is where the thumb is drawn.
LRESULT CBitWnd::OnEraseBkgnd(WPARAM wp, LPARAM)
{
    if (frames) {
        CDC dc(static_cast<HDC>(wp));
        frames->DrawFrame(&dc, frame, false, nullptr);
    }
    return TRUE;
}

LRESULT CBitWnd::OnSetCursor(WPARAM, LPARAM)
{
    return ShowOwnCursor(*this, cursor);
}

void CBitWnd::Forward(UINT msg, WPARAM wp, LPARAM lp)
{
    // Only thumbs with forwardMouse set pass mouse messages on; SetThumb sets it so the slider
    // receives clicks and drags made on its thumb.
    if (!forwardMouse)
        return;
    const HWND parent = GetParent(m_hWnd);
    POINT pt{X(lp), Y(lp)};
    // The point goes from thumb client coordinates through screen coordinates into the parent's
    // client coordinates, so the parent sees the mouse as if it were over itself.
    ClientToScreen(m_hWnd, &pt);
    ScreenToClient(parent, &pt);
    pcwin::SendMessage(parent, msg, wp, MAKELPARAM(pt.x, pt.y));
}

void CBitWnd::Command()
{
    const HWND self = m_hWnd;
    // The parent gets a WM_COMMAND carrying BN_CLICKED and this window's control ID, with the
    // window handle in lParam, just as a button click would.
    pcwin::SendMessage(GetParent(self), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(self), BN_CLICKED),
                       static_cast<LPARAM>(self));
}

LRESULT CBitWnd::OnMouseMove(WPARAM wp, LPARAM lp)
{
    // Tracking is requested once per entry; OnMouseLeave clears the flag so the next move re-arms
    // it, and a hover time of 1 ms makes the hover frame appear almost at once.
    if (!leaveTracking) {
        TRACKMOUSEEVENT tme;
        tme.dwFlags = TME_LEAVE | TME_HOVER;
        tme.hwndTrack = m_hWnd;
        tme.dwHoverTime = 1;
        leaveTracking = TrackMouseEvent(&tme) != FALSE;
    }
    Forward(WM_MOUSEMOVE, wp, lp);
    return 0;
}

LRESULT CBitWnd::OnMouseHover(WPARAM, LPARAM)
{
    const int count = frames ? frames->Count() : 0;
    // While toggled the hover frame is 2; otherwise frame 1, provided the strip has more than one
    // frame.
    frame = toggled ? 2 : (count > 1 ? 1 : 0);
    Invalidate(TRUE);
    return 0;
}

LRESULT CBitWnd::OnMouseLeave(WPARAM, LPARAM)
{
    const int count = frames ? frames->Count() : 0;
    frame = (toggled && count > 1) ? 2 : 0;
    leaveTracking = false;
    Invalidate(TRUE);
    return 0;
}

LRESULT CBitWnd::OnLButtonDown(WPARAM wp, LPARAM lp)
{
    const int count = frames ? frames->Count() : 0;
    // Frame 2 shows on press only when not yet toggled and the strip has at least three frames;
    // the toggle flips afterwards, so the frame reflects the state before the click.
    frame = (!toggled && count > 2) ? 2 : 0;
    if (toggleMode)
        toggled = !toggled;
    Invalidate(TRUE);
    // notifyOnPress chooses whether the click is reported on press or on release; of the two
    // handlers only one sends it for a given setting.
    if (notifyOnPress)
        Command();
    Forward(WM_LBUTTONDOWN, wp, lp);
    return 0;
}

LRESULT CBitWnd::OnLButtonUp(WPARAM wp, LPARAM lp)
{
    // A toggled button keeps the frame chosen on press; otherwise release returns to the hover
    // frame.
    if (!toggled) {
        const int count = frames ? frames->Count() : 0;
        frame = count > 1 ? 1 : 0;
        Invalidate(TRUE);
    }
    if (!notifyOnPress)
        Command();
    Forward(WM_LBUTTONUP, wp, lp);
    return 0;
}

// ---- CBitSlider --------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CBitSlider, CSliderCtrl)
ON_WM_PAINT()
ON_MESSAGE(WM_ERASEBKGND, OnEraseBkgnd)
ON_MESSAGE(WM_LBUTTONDOWN, OnLButtonDown)
ON_MESSAGE(WM_LBUTTONUP, OnLButtonUp)
ON_MESSAGE(WM_MOUSEMOVE, OnMouseMove)
ON_MESSAGE(WM_MOUSEWHEEL, OnMouseWheel)
ON_MESSAGE(WM_SETCURSOR, OnSetCursor)
END_MESSAGE_MAP()

CBitSlider::~CBitSlider() = default;

void CBitSlider::SetThumb(int bitmapId, int frameWidth, int frameHeight)
{
    // The thumb is made once, and only for a nonzero bitmap ID once the slider window exists.
    if (thumb_.m_hWnd || bitmapId == 0 || !m_hWnd)
        return;
    auto frames = std::make_unique<BitmapFrames>(bitmapId, frameWidth, frameHeight, false);
    // If the bitmap or the window fails, the frames are freed on return and no thumb is shown.
    if (!frames->Loaded() || !thumb_.Create(this, RECT{}, 0))
        return;
    thumb_.MoveWindow(0, 0, frames->FrameWidth(), frames->FrameHeight(), TRUE);
    thumb_.frames = std::move(frames);
    thumb_.forwardMouse = true;
    tooltip_.Create(this);
    // The slider and the thumb are registered as separate tools so the tip appears over both;
    // UpdateTooltip fills in their text.
    tooltip_.AddTool(this, "");
    tooltip_.AddTool(&thumb_, "");
    tooltip_.SetDelayTime(TTDT_AUTOMATIC, 100);
    UpdateTooltip();
}

void CBitSlider::SetBitmaps(int firstId, int secondId)
{
    // Paint draws the first bitmap to the far side of the thumb, stretched, and the second
    // unstretched up to it; the slider takes the second bitmap's size.
    right_ = std::make_unique<BitmapFrames>(firstId, 0, 0, true);
    left_ = std::make_unique<BitmapFrames>(secondId, 0, 0, false);
    bitmapsOwned_ = true;
    if (m_hWnd && left_->Loaded()) {
        RECT rc;
        GetWindowRect(m_hWnd, &rc);
        // GetWindowRect gives screen coordinates; converting to the parent's client coordinates
        // keeps the slider's top-left corner in place when MoveWindow resizes it.
        POINT at{rc.left, rc.top};
        ScreenToClient(GetParent(m_hWnd), &at);
        MoveWindow(at.x, at.y, left_->Width(), left_->Height(), TRUE);
    }
}

void CBitSlider::SetValueBox(SliderValueFormatter formatter, int offset, int height)
{
    formatter_ = formatter;
    if (!valueBoxMade_ && m_hWnd) {
        CWnd *parent = FromHandle(GetParent(m_hWnd));
        // The value box is an edit control created once in the slider's parent, beside the slider
        // rather than inside it, so MoveSlider can place it below.
        valueBoxMade_ = valueBox_.Create(WS_CHILD | WS_VISIBLE | ES_READONLY | ES_CENTER, RECT{},
                                         parent, 0xFFFF) != FALSE;
        if (valueBoxMade_ && font_.m_hObject)
            valueBox_.SetFont(&font_);
    }
    valueOffset_ = offset;
    valueHeight_ = height;
}

void CBitSlider::SetFont(CFont *font)
{
    if (!font || !font->m_hObject)
        return;
    LOGFONT lf;
    if (!font->GetLogFont(&lf))
        return;
    // A new font is built from the given one's description with DEFAULT_CHARSET, and the slider
    // keeps it in font_ for the value box.
    lf.lfCharSet = DEFAULT_CHARSET;
    font_.CreateFontIndirect(&lf);
    if (valueBoxMade_)
        valueBox_.SetFont(&font_);
}

void CBitSlider::SetSliderCursor(HCURSOR cursor)
{
    cursor_ = cursor;
    thumb_.cursor = cursor;
}

void CBitSlider::MoveSlider(const RECT &rc, BOOL repaint)
{
    // The box sits valueOffset_ below the slider at the same width: rc 10,10,110,30 with offset 4
    // and height 16 puts a 100x16 box at (10, 34).
    if (showValue_ && valueBoxMade_)
        valueBox_.MoveWindow(rc.left, rc.bottom + valueOffset_, rc.right - rc.left, valueHeight_,
                             repaint);
    MoveWindow(rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, repaint);
}

void CBitSlider::ShowSlider(int cmd)
{
    if (valueBoxMade_)
        valueBox_.ShowWindow(cmd);
    ShowWindow(cmd);
}

RECT CBitSlider::ThumbWindowRect() const
{
    RECT thumb;
    GetThumbRect(&thumb);
    RECT own{};
    if (thumb_.m_hWnd)
        thumb_.GetClientRect(&own);
    // Without a thumb window w and h are 0.
    const int w = own.right, h = own.bottom;
    if (GetStyle() & TBS_VERT) {
        const int top = thumb.top + (h - (thumb.bottom - thumb.top)) / 2;
        return RECT{thumbOffset_, top, thumbOffset_ + w, top + h};
    }
    // The window starts at the control's thumb start plus half the size difference: a thumb at
    // 40..50 with a 20-wide bitmap gives 45..65, at thumbOffset_ across the track.
    const int left = thumb.left + (w - (thumb.right - thumb.left)) / 2;
    return RECT{left, thumbOffset_, left + w, thumbOffset_ + h};
}

void CBitSlider::Paint(CDC *dc, bool move)
{
    // Nothing is drawn until the thumb exists and both track bitmaps are loaded.
    if (!thumb_.m_hWnd || !left_ || !right_ || !left_->Loaded() || !right_->Loaded())
        return;
    RECT client;
    GetClientRect(&client);
    const RECT t = ThumbWindowRect();
    if (GetStyle() & TBS_VERT) {
        // The track is split at the thumb window; when painting with move the near part reaches
        // the thumb's far edge, otherwise only its near edge, and the far part reads its source
        // from the same offset it is drawn at.
        left_->Draw(dc, 0, 0, client.right, move ? t.bottom : t.top, 0, 0, false, false);
        right_->Draw(dc, 0, t.bottom, client.right, client.bottom - t.bottom, 0, t.bottom, true,
                     false);
    } else {
        left_->Draw(dc, 0, 0, move ? t.right : t.left, client.bottom, 0, 0, false, false);
        right_->Draw(dc, t.right, 0, client.right - t.right, client.bottom, t.right, 0, true,
                     false);
    }
    if (showValue_ && valueBoxMade_)
        valueBox_.SetWindowText(formatter_ ? formatter_(GetPos()) : std::to_string(GetPos()));
    if (move)
        thumb_.MoveWindow(t.left, t.top, t.right - t.left, t.bottom - t.top, TRUE);
}

void CBitSlider::OnPaint()
{
    PAINTSTRUCT ps;
    CDC dc(BeginPaint(m_hWnd, &ps));
    Paint(&dc, true);
    EndPaint(m_hWnd, &ps);
}

void CBitSlider::UpdateTooltip()
{
    Invalidate(TRUE);
    // The tip text is the position followed by a percent sign, e.g. 42 gives "42%".
    const std::string text = std::to_string(GetPos()) + "%";
    tooltip_.UpdateTipText(text, this);
    tooltip_.UpdateTipText(text, &thumb_);
}

LRESULT CBitSlider::OnLButtonDown(WPARAM wp, LPARAM lp)
{
    return OnLButtonDownMsg(wp, lp);
}

LRESULT CBitSlider::OnLButtonUp(WPARAM wp, LPARAM lp)
{
    // The base handler runs first so the tooltip shows the position the release settled on.
    const LRESULT r = OnLButtonUpMsg(wp, lp);
    UpdateTooltip();
    return r;
}

LRESULT CBitSlider::OnMouseMove(WPARAM wp, LPARAM lp)
{
    {
        // The track is repainted through a window DC before the base handler processes the move,
        // without moving the thumb; the DC lives only for this inner block.
        CDC dc;
        dc.AttachWindowDC(m_hWnd, GetDC(m_hWnd));
        Paint(&dc, false);
    }
    const LRESULT r = OnMouseMoveMsg(wp, lp);
    UpdateTooltip();
    return r;
}

LRESULT CBitSlider::OnSetCursor(WPARAM, LPARAM)
{
    return ShowOwnCursor(*this, cursor_);
}

} // namespace vidora
