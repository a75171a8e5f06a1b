// The video display: DrawVideoFrame on the session thread, the control's
// paint handler on the UI thread, both over the buffers of DisplaySurface.
#include <vidora/display.h>
#include <vidora/editor.h>
#include <vidora/osd_text.h>
#include <vidora/vidora_ctrl.h>
#include <vidora/word_convert.h>
#include <vidora/zoom.h>
#include <vidora_rtsp/media_decoder.h>

#include <utility>

namespace vidora
{

namespace
{

// A message DrawVideoFrame owes the UI thread. They are sent after the
// surface's mutex is let go: on the UI thread's own thread (a test feeding
// pictures, the host) SendNotifyMessage runs the handler at once, and the
// handler may paint.
struct Notice {
    UINT msg;
    WPARAM wp;
    LPARAM lp;
};

// Makes the frame back buffer anew at cx x cy. Call with ds.mu held.
void RemakeFrameBuffer(DisplaySurface &ds, int cx, int cy)
{
    if (ds.frameDC.m_hDC) {
        SelectObject(ds.frameDC.m_hDC, GetStockObject(SYSTEM_FONT));
        ds.frameDC.DeleteDC();
    }
    ds.frameBitmap.DeleteObject();
    ds.frameDC.CreateCompatibleDC(&ds.windowDC);
    ds.frameBitmap.CreateCompatibleBitmap(ds.windowDC.m_hDC, cx, cy);
    ds.frameDC.SelectObject(&ds.frameBitmap);
    SetBoldTextStyle(ds, ds.frameDC, kBufferTextColor);
    SetBoldTextStyle(ds, ds.windowDC, kBufferTextColor);
}

void ResizeBackBuffer(DisplaySurface &ds, int width, int height)
{
    RemakeFrameBuffer(ds, width, height);
    ds.backWidth = width;
    ds.backHeight = height;
}

// Makes the frame back buffer anew unless a picture of pw x ph fits it as it
// is drawn: stretched, into a buffer at least its size; else into one of its
// very size. A size made ahead for what a stream announced is only a guess:
// memory follows the pictures that come, so the first picture of another size
// replaces it whatever the mode. Call with ds.mu held.
void FitBackBuffer(DisplaySurface &ds, int pw, int ph)
{
    const bool keepLarger = ds.stretchToFit && !ds.backSizeGuessed;
    const bool fits = keepLarger ? ds.backWidth >= pw && ds.backHeight >= ph
                                 : ds.backWidth == pw && ds.backHeight == ph;
    ds.backSizeGuessed = false;
    if (!fits)
        ResizeBackBuffer(ds, pw, ph);
}

void DrawRecMarker(CDC &dc, int x)
{
    dc.TextOut(x, 5, "REC");
}

// The window editor's overlay: ROI windows win over motion windows.
bool WindowsShown(const DisplaySurface &ds)
{
    return ds.roiMode || ds.motionOverlay;
}

void DrawEditorOverlay(DisplaySurface &ds)
{
    if (ds.roiMode)
        DrawRoiWindows(ds);
    else if (ds.motionOverlay)
        DrawMotionWindows(ds);
}

// Paints the picture into the frame back buffer at (0, 0): a DIB through
// SetDIBitsToDevice, a source by converting it straight into the buffer's
// rows (the buffer is at least the picture's size). False when a source
// could not be converted. Call with ds.mu held.
bool PaintBackBuffer(DisplaySurface &ds, const BITMAPINFO *bmi, const uint8_t *pixels, int pw,
                     int ph, PictureSource *source)
{
    ds.backOwed = false;
    if (pixels) {
        SetDIBitsToDevice(ds.frameDC.m_hDC, 0, 0, pw, ph, 0, 0, 0, ph, pixels, bmi, DIB_RGB_COLORS);
        return true;
    }
    std::shared_ptr<Surface> back =
        GetBitmapSurface(static_cast<HBITMAP>(ds.frameBitmap.m_hObject));
    if (!back || back->width() < pw || back->height() < ph)
        return false;
    std::lock_guard sl(back->lock());
    std::vector<uint32_t> &px = back->pixels();
    return source->write(PixelLayout::bgr32, reinterpret_cast<uint8_t *>(px.data()),
                         static_cast<size_t>(back->width()) * sizeof(uint32_t));
}

} // namespace

void SetBoldTextStyle(DisplaySurface &ds, CDC &dc, COLORREF color)
{
    if (!ds.boldFont.m_hObject) {
        LOGFONT lf;
        lf.lfWeight = FW_BOLD;
        lf.lfCharSet = DEFAULT_CHARSET;
        ds.boldFont.CreateFontIndirect(&lf);
    }
    dc.SelectObject(&ds.boldFont);
    dc.SetTextColor(color);
    dc.SetBkMode(TRANSPARENT);
}

namespace
{

// One picture, given as a DIB (bmi and pixels) or as a source that converts
// itself (source; bmi and pixels null until a DIB is needed).
struct Picture {
    BITMAPINFO *bmi;
    const uint8_t *pixels;
    int width, height;
    PictureSource *source;
};

// The messages a picture owes the UI thread, sent once ds.mu is let go.
struct Notices {
    Notice at[6];
    int owed = 0;

    void add(UINT msg, WPARAM wp, LPARAM lp) { at[owed++] = {msg, wp, lp}; }
    void send(HWND window) const
    {
        for (int i = 0; i < owed; i++)
            SendNotifyMessage(window, at[i].msg, at[i].wp, at[i].lp);
    }
};

// Full screen and the zoom thumbnail draw from a DIB: a source is converted
// into one (dib, over ds.dibPicture), which the back buffer is then painted
// from too. False when the source could not be converted.
bool ConvertToDib(DisplaySurface &ds, Picture &pic, BITMAPINFO &dib)
{
    const int pw = pic.width, ph = pic.height;
    dib.bmiHeader.biWidth = pw;
    dib.bmiHeader.biHeight = -ph;
    dib.bmiHeader.biBitCount = 24;
    dib.bmiHeader.biSizeImage = static_cast<DWORD>(PictureStride(pw) * ph);
    ds.dibPicture.resize(dib.bmiHeader.biSizeImage);
    if (!pic.source->write(PixelLayout::bgr24, ds.dibPicture.data(), PictureStride(pw)))
        return false;
    pic.bmi = &dib;
    pic.pixels = ds.dibPicture.data();
    return true;
}

// Sizes the back buffer and the displayed size for the picture, and owes
// the size and overlay messages that follow.
void SizeForPicture(DisplaySurface &ds, int pw, int ph, uint32_t serial, Notices &n)
{
    if (ds.stretchToFit) {
        FitBackBuffer(ds, pw, ph);
        if (ds.displayedWidth != ds.viewWidth || ds.displayedHeight != ds.viewHeight) {
            ds.displayedWidth = ds.viewWidth;
            ds.displayedHeight = ds.viewHeight;
            n.add(WM_FRAME_SIZE_CHANGED, static_cast<WPARAM>(ds.displayedWidth),
                  SizeNoticeLParam(ds.displayedHeight, serial));
            ds.sizeAnnounced = 0;
        }
    } else {
        // A back buffer of the picture's size (the last session's, or one
        // made for the size the stream announced) is drawn into as it is:
        // making it anew costs the first picture milliseconds. One made for
        // another size goes, even when the picture keeps the size shown.
        FitBackBuffer(ds, pw, ph);
        if (ds.displayedWidth != pw || ds.displayedHeight != ph) {
            ds.displayedWidth = pw;
            ds.displayedHeight = ph;
            ds.sizeAnnounced = 0;
            ds.toolPanelMode = 0;
        }
    }

    if (ds.roiMode && ds.toolPanelMode == 0)
        n.add(WM_REDRAW_ROI, serial, 0);
    else if (ds.motionOverlay && ds.toolPanelMode == 0)
        n.add(WM_REDRAW_MOTION, serial, 0);
}

// The zoom panel or wheel zoom: the thumbnail, then the chosen part of the
// picture stretched over the window.
bool PaintZoomed(DisplaySurface &ds, const Picture &pic, uint32_t serial, Notices &n)
{
    const int dw = ds.displayedWidth, dh = ds.displayedHeight;
    if (PaintZoomThumbnail(ds, pic.bmi, pic.pixels))
        n.add(WM_FRAME_SIZE_CHANGED, static_cast<WPARAM>(dw), SizeNoticeLParam(dh, serial));
    if (!PaintBackBuffer(ds, pic.bmi, pic.pixels, pic.width, pic.height, pic.source))
        return false;
    if (ds.videoStreamOpen)
        DrawRecMarker(ds.frameDC, dw - 40);
    const RECT &z = ds.zoomSource;
    ds.windowDC.SetStretchBltMode(COLORONCOLOR);
    ds.windowDC.StretchBlt(0, 0, pic.width, pic.height, &ds.frameDC, z.left, z.top,
                           z.right - z.left, z.bottom - z.top, SRCCOPY);
    return true;
}

// StretchToFit: the picture stretched over the whole view.
bool PaintStretched(DisplaySurface &ds, const Picture &pic)
{
    const int pw = pic.width, ph = pic.height;
    if (!PaintBackBuffer(ds, pic.bmi, pic.pixels, pw, ph, pic.source))
        return false;
    if (ds.videoStreamOpen)
        DrawRecMarker(ds.frameDC, pw - 50);
    if (!WindowsShown(ds)) {
        ds.windowDC.SetStretchBltMode(COLORONCOLOR);
        ds.windowDC.StretchBlt(0, 0, ds.viewWidth, ds.viewHeight, &ds.frameDC, 0, 0, pw, ph,
                               SRCCOPY);
        return true;
    }
    // The windows are drawn over the stretched picture; the stretch stays
    // inside the back buffer, which is only as large as the picture.
    ds.frameDC.SetStretchBltMode(COLORONCOLOR);
    ds.frameDC.StretchBlt(0, 0, ds.viewWidth, ds.viewHeight, &ds.frameDC, 0, 0, pw, ph, SRCCOPY);
    DrawEditorOverlay(ds);
    ds.windowDC.BitBlt(0, 0, ds.viewWidth, ds.viewHeight, &ds.frameDC, 0, 0, SRCCOPY);
    return true;
}

// Whether the picture shows in the window pixel for pixel with nothing
// drawn over it: at its own size, or stretched to a view of its very size,
// with neither the editor's windows nor "REC" shown, in a window that holds
// it whole.
bool ShownAsItIs(const DisplaySurface &ds, const Picture &pic, const Surface &window)
{
    const bool oneToOne =
        !ds.stretchToFit || (ds.viewWidth == pic.width && ds.viewHeight == pic.height);
    return pic.source && oneToOne && !WindowsShown(ds) && !ds.videoStreamOpen &&
           window.width() >= pic.width && window.height() >= pic.height;
}

// A picture shown as it is goes straight into the window's pixels: painting
// it into the back buffer first would only have it copied out again, a pass
// over the whole picture for nothing. The back buffer then owes the picture
// (ds.backOwed), which FillOwedBackBuffer pays from ds.picture when a repaint
// needs it. Call with ds.mu held.
bool PaintIntoWindow(DisplaySurface &ds, const Picture &pic, Surface &window)
{
    std::lock_guard sl(window.lock());
    std::vector<uint32_t> &px = window.pixels();
    if (!pic.source->write(PixelLayout::bgr32, reinterpret_cast<uint8_t *>(px.data()),
                           static_cast<size_t>(window.width()) * sizeof(uint32_t)))
        return false;
    ds.backOwed = true;
    return true;
}

// The picture at its own size, the editor's windows over it.
bool PaintAtSize(DisplaySurface &ds, const Picture &pic)
{
    if (!PaintBackBuffer(ds, pic.bmi, pic.pixels, pic.width, pic.height, pic.source))
        return false;
    DrawEditorOverlay(ds);
    if (ds.videoStreamOpen)
        DrawRecMarker(ds.frameDC, ds.displayedWidth - 40);
    ds.windowDC.BitBlt(0, 0, pic.width, pic.height, &ds.frameDC, 0, 0, SRCCOPY);
    return true;
}

// After a picture is shown: its size, once, and the session's first picture.
void NoteShown(DisplaySurface &ds, uint32_t serial, Notices &n)
{
    if (!ds.sizeAnnounced) {
        n.add(WM_FRAME_SIZE_CHANGED, static_cast<WPARAM>(ds.displayedWidth),
              SizeNoticeLParam(ds.displayedHeight, serial));
        ds.sizeAnnounced = 1;
    }
    if (!ds.firstPicture) {
        ds.firstPicture = 1;
        n.add(WM_VIEWER_CONNECTED, serial, 0);
    }
}

void DrawPicture(DisplaySurface &ds, Picture pic)
{
    Notices n;
    const uint32_t serial = ds.sessionSerial.load();
    {
        std::lock_guard lk(ds.mu);
        if ((!pic.pixels && !pic.source) || !ds.frameDC.m_hDC || pic.width <= 0 || pic.height <= 0)
            return;

        BITMAPINFO dib;
        const bool fullScreen = ds.fullScreenOn && ds.fullScreenWindow;
        const bool zoom = ds.toolPanelMode == kPanelZoom || ds.wheelZoom;
        if (!pic.pixels && (fullScreen || zoom) && !ConvertToDib(ds, pic, dib))
            return;
        if (fullScreen) {
            ds.renderer.Render(ds.fullScreenWindow, 0, pic.pixels, &pic.bmi->bmiHeader, 0, 0,
                               pic.width, pic.height);
            return;
        }

        SizeForPicture(ds, pic.width, pic.height, serial, n);
        // A session's first picture chooses its zoom thumbnail anew.
        if (!ds.firstPicture)
            ds.thumbnailChosen = 0;
        const std::shared_ptr<Surface> window = GetDCSurface(ds.windowDC.m_hDC);
        const bool painted = zoom ? PaintZoomed(ds, pic, serial, n)
                             : window && ShownAsItIs(ds, pic, *window)
                                 ? PaintIntoWindow(ds, pic, *window)
                             : ds.stretchToFit ? PaintStretched(ds, pic)
                                               : PaintAtSize(ds, pic);
        if (!painted)
            return;
        NoteShown(ds, serial, n);
    }
    n.send(ds.window);
}

} // namespace

void FillOwedBackBuffer(DisplaySurface &ds)
{
    if (!std::exchange(ds.backOwed, false) || !ds.picture)
        return;
    const int w = ds.picture->width(), h = ds.picture->height();
    std::shared_ptr<Surface> back =
        GetBitmapSurface(static_cast<HBITMAP>(ds.frameBitmap.m_hObject));
    if (!back || back->width() < w || back->height() < h)
        return;
    WordConverter words;
    std::lock_guard sl(back->lock());
    std::vector<uint32_t> &px = back->pixels();
    words.convert(ds.picture->frame(), reinterpret_cast<uint8_t *>(px.data()),
                  static_cast<size_t>(back->width()) * sizeof(uint32_t), ds.pictureFlipped,
                  ds.pictureMirrored);
}

void PrepareBackBuffer(DisplaySurface &ds, int width, int height)
{
    std::lock_guard lk(ds.mu);
    if (!ds.frameDC.m_hDC || width <= 0 || height <= 0)
        return;
    if (ds.backWidth == width && ds.backHeight == height)
        return;
    ResizeBackBuffer(ds, width, height);
    ds.backSizeGuessed = true;
}

void DrawVideoFrame(DisplaySurface &ds, StreamStatistics *stats, BITMAPINFO *bmi,
                    const uint8_t *pixels)
{
    if (stats)
        stats->secondsWithoutFrame = 0;
    if (!bmi)
        return;
    bmi->bmiHeader.biCompression = BI_RGB;
    DrawPicture(ds,
                {bmi, pixels, bmi->bmiHeader.biWidth, std::abs(bmi->bmiHeader.biHeight), nullptr});
}

void DrawVideoFrame(DisplaySurface &ds, StreamStatistics *stats, PictureSource &picture)
{
    if (stats)
        stats->secondsWithoutFrame = 0;
    DrawPicture(ds, {nullptr, nullptr, picture.width, picture.height, &picture});
}

void CVexorCtrl::PaintPanelCaption(CDC &dc)
{
    // Call with display.mu held.
    const DisplaySurface &ds = display;
    const LanguageTexts &t = TextsFor(languageKey_);
    const char *caption = nullptr;
    switch (ds.toolPanelMode) {
    case 1:
        caption = t.volumeCaption;
        break;
    case kPanelZoom:
        caption = t.zoomCaption;
        dc.BitBlt(ds.displayedWidth + 5, 80, ds.zoomThumbWidth, ds.zoomThumbHeight,
                  const_cast<CDC *>(&ds.zoomDC), 0, 0, SRCCOPY);
        break;
    case 5:
        caption = t.snapshotCaption;
        break;
    case 6:
        caption = t.recordCaption;
        break;
    default:
        return;
    }
    // The caption bar with its mark.
    const int x = ds.displayedWidth;
    CBrush bar, mark;
    bar.CreateSolidBrush(RGB(245, 200, 255));
    mark.CreateSolidBrush(RGB(255, 255, 228));
    const RECT barRect{x + 5, 50, x + 165, 70}, markRect{x + 8, 53, x + 11, 67};
    dc.FillRect(&barRect, static_cast<HBRUSH>(bar.m_hObject));
    dc.FillRect(&markRect, static_cast<HBRUSH>(mark.m_hObject));
    // The caption goes at x + 15 as it is. One the bar cannot hold is
    // fitted to it: the leading spaces that were to push a right-to-left
    // caption to the bar's right end give way to placing it there, and a
    // caption still too long loses its end to an ellipsis.
    const int left = x + 15, right = barRect.right - 3;
    auto width = [&](const std::string &s) {
        SIZE sz{};
        GetTextExtentPoint32A(dc.m_hDC, s.data(), static_cast<int>(s.size()), &sz);
        return static_cast<int>(sz.cx);
    };
    std::string shown = caption;
    int at = left;
    if (width(shown) > right - left) {
        const size_t lead = shown.find_first_not_of(' ');
        if (lead != std::string::npos && lead > 0) {
            shown.erase(0, lead);
            at = std::max(left, right - width(shown));
        }
        if (width(shown) > right - left) {
            while (!shown.empty() && width(shown + "…") > right - left) {
                // The last character, its continuation bytes first.
                while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80)
                    shown.pop_back();
                if (!shown.empty())
                    shown.pop_back();
            }
            shown += "…";
        }
    }
    const std::u16string text = Utf8ToUtf16(shown);
    TextOutW(dc.m_hDC, at, 50, text.data(), static_cast<int>(text.size()));
}

} // namespace vidora
