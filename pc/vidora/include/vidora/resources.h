// The viewer module's bitmap resources. Nothing is loaded from a file: each
// bitmap is drawn by code here when it is asked for, at the size and with
// the frames its users expect.
#pragma once

#include <pcwin/gdi.h>

namespace vidora
{

using namespace pcwin;

// The tool button's picture, 32 x 32: a menu mark on a lilac tile.
constexpr int IDI_TOOL_BUTTON = 218;
// The volume slider's thumb: three frames of 8 x 14 side by side (at rest,
// under the pointer, pressed).
constexpr int IDB_SLIDER_THUMB = 216;
// The volume slider's channel, 138 x 18: a groove across the slider.
constexpr int IDB_SLIDER_CHANNEL = 228;

// A new bitmap of the resource (the caller deletes it); 0 for an id the
// module has no bitmap for.
HBITMAP LoadBitmapResource(int id);

} // namespace vidora
