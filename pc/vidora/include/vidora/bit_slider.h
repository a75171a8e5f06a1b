// The bitmap-skinned slider of the volume panel: a trackbar that paints its
// channel from bitmaps (the part left of the thumb and the part right of
// it), carries its thumb as a child window of bitmap frames that hands the
// mouse on to the slider, shows the position in a value box below itself
// and as a tooltip.
#pragma once

#include <pcwin/afx.h>

#include <memory>
#include <string>

namespace vidora
{

using namespace pcwin;

// A bitmap resource cut into equal frames, side by side or stacked (when
// the bitmap is taller than wide).
class BitmapFrames
{
  public:
    // A frame width or height of 0 takes the bitmap's; in stretch mode a
    // second copy is kept to stretch from. Loaded() tells whether the
    // resource was there.
    BitmapFrames(int id, int frameWidth, int frameHeight, bool stretch);
    bool Loaded() const { return bitmap_.m_hObject != 0; }
    int Count() const { return count_; }
    int FrameWidth() const { return frameWidth_; }
    int FrameHeight() const { return frameHeight_; }
    int Width() const { return width_; }
    int Height() const { return height_; }

    // Draws frame index at `at` (null: the default position), moved by the
    // frame's place in the bitmap when offset is set; nothing for an index
    // at or beyond the count.
    void DrawFrame(CDC *dc, int index, bool offset, const POINT *at) const;
    // Draws the bitmap from (sx, sy) over (x, y, cx, cy) (0: the bitmap's
    // size). With centre the picture is centred in cx x cy. With stretch
    // the bitmap from (sx, sy) to its right and bottom edges is stretched
    // over the whole destination.
    void Draw(CDC *dc, int x, int y, int cx, int cy, int sx, int sy, bool stretch,
              bool centre) const;

    POINT position{}; // the default drawing position

  private:
    int count_ = 0, frameWidth_ = 0, frameHeight_ = 0;
    bool stretch_ = false, vertical_ = false;
    int width_ = 0, height_ = 0;
    CBitmap bitmap_, stretchBitmap_;
    CDC dc_, stretchDC_;
};

// A window showing one frame of a bitmap: lit under the pointer, pushed
// while pressed, optionally a toggle; it sends its command to its parent
// and can hand the mouse on to it.
class CBitWnd : public CWnd
{
  public:
    ~CBitWnd() override;
    BOOL Create(CWnd *parent, const RECT &rc, UINT id);

    int frame = 0;
    std::unique_ptr<BitmapFrames> frames;
    HCURSOR cursor = 0;
    bool toggled = false;
    bool toggleMode = false;
    bool forwardMouse = false;
    bool leaveTracking = false;
    bool notifyOnPress = false; // else the command goes out on release

    LRESULT OnEraseBkgnd(WPARAM wp, LPARAM);
    LRESULT OnSetCursor(WPARAM, LPARAM);
    LRESULT OnMouseMove(WPARAM wp, LPARAM lp);
    LRESULT OnLButtonDown(WPARAM wp, LPARAM lp);
    LRESULT OnLButtonUp(WPARAM wp, LPARAM lp);
    LRESULT OnMouseHover(WPARAM, LPARAM);
    LRESULT OnMouseLeave(WPARAM, LPARAM);

  private:
    void Forward(UINT msg, WPARAM wp, LPARAM lp);
    void Command();

    DECLARE_MESSAGE_MAP()
};

// Writes the value box's text for a position.
using SliderValueFormatter = std::string (*)(int pos);

class CBitSlider : public CSliderCtrl
{
  public:
    ~CBitSlider() override;

    void SetShowValue(bool show) { showValue_ = show; }
    // Once, for a non-zero bitmap: makes the thumb window of frames of the
    // given size and the tooltip.
    void SetThumb(int bitmapId, int frameWidth, int frameHeight);
    // The right part from the first bitmap, the left part from the second;
    // the slider takes the second's size.
    void SetBitmaps(int firstId, int secondId);
    // The value box: made the first time, below the slider in its parent.
    void SetValueBox(SliderValueFormatter formatter, int offset, int height);
    void SetFont(CFont *font);
    void SetThumbOffset(int offset) { thumbOffset_ = offset; }
    // The slider's cursor, and its thumb's.
    void SetSliderCursor(HCURSOR cursor);
    void MoveSlider(const RECT &rc, BOOL repaint);
    void ShowSlider(int cmd);

    // Where the thumb window stands, in the slider's client coordinates.
    RECT ThumbWindowRect() const;
    const CBitWnd &Thumb() const { return thumb_; }
    const CEdit &ValueBox() const { return valueBox_; }
    const CToolTipCtrl &Tooltip() const { return tooltip_; }

    void OnPaint() override;
    LRESULT OnEraseBkgnd(WPARAM, LPARAM) { return TRUE; }
    LRESULT OnLButtonDown(WPARAM wp, LPARAM lp);
    LRESULT OnLButtonUp(WPARAM wp, LPARAM lp);
    LRESULT OnMouseMove(WPARAM wp, LPARAM lp);
    LRESULT OnMouseWheel(WPARAM, LPARAM) { return 0; }
    LRESULT OnSetCursor(WPARAM, LPARAM);

  private:
    // Paints the channel; with move the thumb window goes to its place.
    void Paint(CDC *dc, bool move);
    void UpdateTooltip();

    CBitWnd thumb_;
    std::unique_ptr<BitmapFrames> left_, right_;
    HCURSOR cursor_ = 0;
    bool bitmapsOwned_ = false;
    int thumbOffset_ = 0;
    CToolTipCtrl tooltip_;
    CFont font_;
    bool showValue_ = false;
    int valueOffset_ = 0, valueHeight_ = 14;
    CEdit valueBox_;
    bool valueBoxMade_ = false;
    SliderValueFormatter formatter_ = nullptr;

    DECLARE_MESSAGE_MAP()
};

} // namespace vidora
