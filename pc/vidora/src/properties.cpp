// The control's one property table: every scriptable property and method
// with its DISPID, type and access, and every persisted property with its
// position in the exchange and its default. The dispatch map and the
// property exchange are both generated from it.
#include <vidora_rtsp/rtsp_url.h>
#include <vidora/vidora_ctrl.h>

#include <utility>
#include <vector>

namespace vidora
{

namespace
{

using Def = PropertyDef<CVexorCtrl>;
using V = VarKind;
using A = PropAccess;

// Accessors for the table: each maps a control to one of its int32_t or std::string fields, nested
// ones such as display.stretchToFit included.
#define WORD_OF(member) [](CVexorCtrl &c) -> int32_t & { return c.member; }
#define TEXT_OF(member) [](CVexorCtrl &c) -> std::string & { return c.member; }

// Text that goes into a request line or header (a URL, a user name): a
// control character would end the line and start one of the caller's own.
// Put and the property bag alike refuse it.
HRESULT request_text(const std::string &text)
{
    return HasControlCharacter(text) ? E_INVALIDARG : S_OK;
}

// ROI windows n = 1..10 (index n - 1): DISPIDs of X, Y, Width, Height,
// Enabled, Resizeable and Title.
constexpr DISPID kRoiIds[10][7] = {
    {76, 77, 78, 79, 75, 85, 87},        {81, 82, 83, 84, 80, 86, 88},
    {201, 202, 203, 204, 200, 225, 230}, {206, 207, 208, 209, 205, 226, 231},
    {211, 212, 213, 214, 210, 227, 232}, {216, 217, 218, 219, 215, 228, 233},
    {221, 222, 223, 224, 220, 229, 234}, {236, 237, 238, 239, 235, 240, 241},
    {243, 244, 245, 246, 242, 247, 248}, {250, 251, 252, 253, 249, 254, 255},
};

// ROI_NAMES pastes string literals: ROI_NAMES(1) gives "ROI1_X" through "ROI1_Title". Row n - 1
// holds ROI n, in the same column order as kRoiIds.
const char *const kRoiNames[10][7] = {
#define ROI_NAMES(n)                                                                               \
    {                                                                                              \
        "ROI" #n "_X", "ROI" #n "_Y", "ROI" #n "_Width", "ROI" #n "_Height", "ROI" #n "_Enabled",  \
            "ROI" #n "_Resizeable", "ROI" #n "_Title"                                              \
    }
    ROI_NAMES(1), ROI_NAMES(2), ROI_NAMES(3), ROI_NAMES(4), ROI_NAMES(5),
    ROI_NAMES(6), ROI_NAMES(7), ROI_NAMES(8), ROI_NAMES(9), ROI_NAMES(10),
#undef ROI_NAMES
};
// The default title of row N is "ROI N", so the window named ROI1 defaults to the title "ROI 0".
const char *const kRoiTitleDefaults[10] = {"ROI 0", "ROI 1", "ROI 2", "ROI 3", "ROI 4",
                                           "ROI 5", "ROI 6", "ROI 7", "ROI 8", "ROI 9"};

// Unlike the ROI names, motion names count from 0: row 0 holds "Motion_M0_X" through
// "Motion_M0_Enabled".
const char *const kMotionNames[10][5] = {
#define MOTION_NAMES(n)                                                                            \
    {                                                                                              \
        "Motion_M" #n "_X", "Motion_M" #n "_Y", "Motion_M" #n "_Width", "Motion_M" #n "_Height",   \
            "Motion_M" #n "_Enabled"                                                               \
    }
    MOTION_NAMES(0), MOTION_NAMES(1), MOTION_NAMES(2), MOTION_NAMES(3), MOTION_NAMES(4),
    MOTION_NAMES(5), MOTION_NAMES(6), MOTION_NAMES(7), MOTION_NAMES(8), MOTION_NAMES(9),
#undef MOTION_NAMES
};

// N is a template argument, not a function parameter, so every lambda below can name roi[N]
// without capturing anything.
template <int N> void add_roi(std::vector<Def> &t)
{
    const DISPID *id = kRoiIds[N];
    const char *const *name = kRoiNames[N];
    // X to Enabled of window N are persisted at 36 + 5N to 40 + 5N, so ROI1 takes 36 to 40 and
    // ROI10 takes 81 to 85. Resizeable takes 11 + N (11 to 20) and Title 21 + N (21 to 30),
    // filling the gap between the fixed positions 10 and 31.
    const int pos = 36 + N * 5; // X, Y, Width, Height, Enabled
    // The same change handler serves every ROI property except Enabled, which has its own setter.
    auto notify = &CVexorCtrl::OnPropertyChanged;
    t.push_back({.name = name[0],
                 .dispid = id[0],
                 .type = V::Short,
                 .persist = pos,
                 .word = [](CVexorCtrl &c) -> int32_t & { return c.roi[N].x; },
                 .notify = notify});
    t.push_back({.name = name[1],
                 .dispid = id[1],
                 .type = V::Short,
                 .persist = pos + 1,
                 .word = [](CVexorCtrl &c) -> int32_t & { return c.roi[N].y; },
                 .notify = notify});
    t.push_back({.name = name[2],
                 .dispid = id[2],
                 .type = V::Short,
                 .persist = pos + 2,
                 .word = [](CVexorCtrl &c) -> int32_t & { return c.roi[N].width; },
                 .notify = notify});
    t.push_back({.name = name[3],
                 .dispid = id[3],
                 .type = V::Short,
                 .persist = pos + 3,
                 .word = [](CVexorCtrl &c) -> int32_t & { return c.roi[N].height; },
                 .notify = notify});
    // Held and exchanged as a Short but persisted as a Bool. It has no defNumber, unlike a motion
    // window's Enabled.
    t.push_back({.name = name[4],
                 .dispid = id[4],
                 .type = V::Short,
                 .persist = pos + 4,
                 .persistAs = V::Bool,
                 .word = [](CVexorCtrl &c) -> int32_t & { return c.roi[N].enabled; },
                 .set = [](CVexorCtrl &c, const Variant &v) -> HRESULT {
                     // The first argument is true for an ROI window and false for a motion window,
                     // with N selecting which one.
                     c.SetWindowEnabled(true, N, v.i4());
                     return S_OK;
                 }});
    t.push_back({.name = name[5],
                 .dispid = id[5],
                 .type = V::Bool,
                 .access = A::Member,
                 .persist = 11 + N,
                 .word = [](CVexorCtrl &c) -> int32_t & { return c.roi[N].resizeable; },
                 .notify = notify});
    // Titles are persisted at 21 to 30, each defaulting to its kRoiTitleDefaults entry.
    t.push_back({.name = name[6],
                 .dispid = id[6],
                 .type = V::Text,
                 .access = A::Member,
                 .persist = 21 + N,
                 .defText = kRoiTitleDefaults[N],
                 .text = [](CVexorCtrl &c) -> std::string & { return c.roi[N].title; },
                 .set = [](CVexorCtrl &c, const Variant &v) -> HRESULT {
                     // A new title goes through SetRoiTitle instead of a plain field write, and
                     // change notification follows.
                     c.SetRoiTitle(N, v.bstr());
                     return S_OK;
                 },
                 .notify = notify});
}

template <int N> void add_motion(std::vector<Def> &t)
{
    const char *const *name = kMotionNames[N];
    // Motion window N takes DISPIDs 20 + 5N to 24 + 5N: M0 takes 20 to 24 and M9 takes 65 to 69.
    const DISPID base = 20 + 5 * N;
    // Persisted at 86 + 5N, so M0 takes 86 to 90 and M9 takes 131 to 135, just below
    // AudioTransmitURL at 136.
    const int pos = 86 + N * 5;
    // No motion property has a notify handler. X, Y, Width and Height are plain field reads and
    // writes.
    t.push_back({.name = name[0],
                 .dispid = base,
                 .type = V::Short,
                 .persist = pos,
                 .word = [](CVexorCtrl &c) -> int32_t & { return c.motion[N].x; }});
    t.push_back({.name = name[1],
                 .dispid = base + 1,
                 .type = V::Short,
                 .persist = pos + 1,
                 .word = [](CVexorCtrl &c) -> int32_t & { return c.motion[N].y; }});
    t.push_back({.name = name[2],
                 .dispid = base + 2,
                 .type = V::Short,
                 .persist = pos + 2,
                 .word = [](CVexorCtrl &c) -> int32_t & { return c.motion[N].width; }});
    t.push_back({.name = name[3],
                 .dispid = base + 3,
                 .type = V::Short,
                 .persist = pos + 3,
                 .word = [](CVexorCtrl &c) -> int32_t & { return c.motion[N].height; }});
    // Motion windows default to enabled (defNumber 1). Setting Enabled goes through
    // SetWindowEnabled with false for "motion".
    t.push_back({.name = name[4],
                 .dispid = base + 4,
                 .type = V::Short,
                 .persist = pos + 4,
                 .persistAs = V::Bool,
                 .defNumber = 1,
                 .word = [](CVexorCtrl &c) -> int32_t & { return c.motion[N].enabled; },
                 .set = [](CVexorCtrl &c, const Variant &v) -> HRESULT {
                     c.SetWindowEnabled(false, N, v.i4());
                     return S_OK;
                 }});
}

// The fold expressions add all ten ROI windows first and then all ten motion windows, so the table
// ends ROI1..ROI10, then M0..M9.
template <int... N> void add_windows(std::vector<Def> &t, std::integer_sequence<int, N...>)
{
    (add_roi<N>(t), ...);
    (add_motion<N>(t), ...);
}

std::vector<Def> build_table()
{
    // The fixed entries come first, and add_windows appends the 120 window entries after them.
    std::vector<Def> t = {
        {.name = "HttpsPort",
         .dispid = 256,
         .type = V::Long,
         .persist = 1,
         .defNumber = 443,
         .word = WORD_OF(httpsPort),
         .set =
             [](CVexorCtrl &c, const Variant &v) {
                 // One write sets both the control's copy and session.httpsPort. The assignment
                 // chain stores the same value in both.
                 c.httpsPort = c.session.httpsPort = v.i4();
                 return S_OK;
             }},
        {.name = "HttpPort",
         .dispid = 1,
         .type = V::Long,
         .persist = 2,
         .defNumber = 80,
         .word = WORD_OF(httpPort),
         .set =
             [](CVexorCtrl &c, const Variant &v) {
                 // The same pairing as HttpsPort, for session.httpPort.
                 c.httpPort = c.session.httpPort = v.i4();
                 return S_OK;
             }},
        {.name = "MediaURL",
         .dispid = 2,
         .type = V::Text,
         .access = A::Member,
         .persist = 3,
         .defText = "",
         .text = TEXT_OF(mediaURL),
         .check = request_text,
         .notify = &CVexorCtrl::OnPropertyChanged},
        {.name = "MediaUsername",
         .dispid = 3,
         .type = V::Text,
         .persist = 4,
         .defText = "admin",
         .text = TEXT_OF(mediaUsername),
         .check = request_text},
        // A secret: read from the container's saved data, never written back.
        {.name = "MediaPassword",
         .dispid = 4,
         .type = V::Text,
         .persist = 5,
         .defText = "",
         .saveEmpty = true,
         .text = TEXT_OF(mediaPassword),
         .check = request_text},
        {.name = "RTSPStream",
         .dispid = 5,
         .type = V::Text,
         .persist = 6,
         .defText = "UDP",
         .text = TEXT_OF(rtspStream)},
        {.name = "VFormat",
         .dispid = 6,
         .type = V::Short,
         .access = A::ReadOnly,
         .get =
             [](CVexorCtrl &c) {
                 // The codec number is narrowed to 16 bits for a Short property.
                 return Variant::I2(static_cast<int16_t>(c.session.stats.videoCodec.load()));
             }},
        {.name = "VWidth",
         .dispid = 7,
         .type = V::Short,
         .access = A::ReadOnly,
         .get =
             [](CVexorCtrl &c) {
                 // Narrowed to int16_t, so a width above 32767 would read back negative.
                 return Variant::I2(static_cast<int16_t>(c.session.stats.pictureWidth.load()));
             }},
        {.name = "VHeight",
         .dispid = 8,
         .type = V::Short,
         .access = A::ReadOnly,
         .get =
             [](CVexorCtrl &c) {
                 return Variant::I2(static_cast<int16_t>(c.session.stats.pictureHeight.load()));
             }},
        {.name = "VFPS",
         .dispid = 9,
         .type = V::Long,
         .access = A::ReadOnly,
         .get =
             [](CVexorCtrl &c) {
                 // Adding 0.5 before truncation rounds to the nearest frame: 24.6 gives 25 and
                 // 29.4 gives 29.
                 return Variant::I4(static_cast<int32_t>(c.session.stats.averageFrameRate + 0.5f));
             }},
        {.name = "VDRate",
         .dispid = 10,
         .type = V::Long,
         .access = A::ReadOnly,
         .get =
             [](CVexorCtrl &c) {
                 uint32_t bytes = c.session.stats.bytesLastSecond;
                 // Bytes in the last second become kilobits per second: 250000 bytes give 250000 *
                 // 8 / 1000 = 2000.
                 return Variant::I4(static_cast<int32_t>(bytes * 8u / 1000u));
             }},
        {.name = "AutoStart",
         .dispid = 11,
         .type = V::Bool,
         .access = A::Member,
         .persist = 7,
         .word = WORD_OF(autoStart),
         .notify = &CVexorCtrl::OnPropertyChanged},
        {.name = "UIMode",
         .dispid = 12,
         .type = V::Bool,
         .access = A::Member,
         .persist = 8,
         .word = WORD_OF(uiMode),
         .notify = &CVexorCtrl::OnPropertyChanged},
        {.name = "MDMode",
         .dispid = 13,
         .type = V::Bool,
         .access = A::Member,
         .persist = 9,
         .word = WORD_OF(mdMode),
         .notify = &CVexorCtrl::OnMDModeChanged},
        {.name = "ROIMode",
         .dispid = 74,
         .type = V::Bool,
         .access = A::Member,
         .persist = 10,
         .word = WORD_OF(roiMode),
         .notify = &CVexorCtrl::OnROIModeChanged},
        {.name = "StretchToFit",
         .dispid = 14,
         .type = V::Bool,
         .access = A::Member,
         .persist = 31,
         .defNumber = 1,
         .word = WORD_OF(display.stretchToFit),
         .notify = &CVexorCtrl::OnPropertyChanged},
        {.name = "EnableReconnect",
         .dispid = 15,
         .type = V::Bool,
         .access = A::Member,
         .persist = 32,
         .word = WORD_OF(enableReconnect),
         .notify = &CVexorCtrl::OnPropertyChanged},
        // Held and saved as 32 bits, exchanged with scripts as 16 bits.
        {.name = "NetworkTimeout",
         .dispid = 16,
         .type = V::Short,
         .persist = 35,
         .persistAs = V::Long,
         .defNumber = 15000,
         .word = WORD_OF(networkTimeout)},
        {.name = "VerticalFlip",
         .dispid = 17,
         .type = V::Bool,
         .persist = 33,
         .word = WORD_OF(verticalFlip),
         .set =
             [](CVexorCtrl &c, const Variant &v) {
                 // boolVal's truth is turned into 1 or 0 before it reaches SetVerticalFlip.
                 c.SetVerticalFlip(v.boolVal() ? 1 : 0);
                 return S_OK;
             }},
        {.name = "Mirror",
         .dispid = 19,
         .type = V::Bool,
         .persist = 34,
         .word = WORD_OF(mirror),
         .set =
             [](CVexorCtrl &c, const Variant &v) {
                 // Normalised to 1 or 0, as for VerticalFlip.
                 c.SetMirror(v.boolVal() ? 1 : 0);
                 return S_OK;
             }},
        {.name = "DisplayMessages",
         .dispid = 73,
         .type = V::Bool,
         .access = A::Member,
         .persist = 138,
         .defNumber = 1,
         .word = WORD_OF(displayMessages),
         .notify = &CVexorCtrl::OnPropertyChanged},
        {.name = "MouseWheelZoom",
         .dispid = 112,
         .type = V::Bool,
         .access = A::Member,
         .persist = 139,
         .defNumber = 1,
         .word = WORD_OF(mouseWheelZoom),
         .notify = &CVexorCtrl::OnPropertyChanged},
        {.name = "VideoSplPeriod",
         .dispid = 72,
         .type = V::Long,
         .access = A::Member,
         .persist = 140,
         .defNumber = 300,
         .word = WORD_OF(videoSplPeriod),
         .notify = &CVexorCtrl::OnPropertyChanged},
        {.name = "AudioUpload",
         .dispid = 18,
         .type = V::Bool,
         .access = A::ReadOnly,
         .get = [](CVexorCtrl &c) { return Variant::Bool(c.audioUploadRunning.load() != 0); }},
        {.name = "AudioTransmitURL",
         .dispid = 70,
         .type = V::Text,
         .persist = 136,
         .defText = "",
         .text = TEXT_OF(audioTransmitURL),
         .set =
             [](CVexorCtrl &c, const Variant &v) {
                 // A new URL goes through SetAudioTransmitURL. request_text is this entry's check,
                 // as with the other request texts.
                 c.SetAudioTransmitURL(v.bstr());
                 return S_OK;
             },
         .check = request_text},
        {.name = "AudioFormat",
         .dispid = 71,
         .type = V::Text,
         .persist = 137,
         .defText = "32KADPCM",
         .text = TEXT_OF(audioFormat)},
        {.name = "Play",
         .dispid = 100,
         .type = V::Void,
         .access = A::Method,
         .call =
             [](CVexorCtrl &c, const std::vector<Variant> &) {
                 // Void methods give back an empty Variant.
                 c.Play();
                 return Variant();
             }},
        {.name = "Stop",
         .dispid = 101,
         .type = V::Void,
         .access = A::Method,
         .call =
             [](CVexorCtrl &c, const std::vector<Variant> &) {
                 c.Stop();
                 return Variant();
             }},
        {.name = "AudioTransmitStart",
         .dispid = 102,
         .type = V::Long,
         .access = A::Method,
         .call = [](CVexorCtrl &c,
                    const std::vector<Variant> &) { return Variant::I4(c.AudioTransmitStart()); }},
        {.name = "AudioTransmitStop",
         .dispid = 103,
         .type = V::Long,
         .access = A::Method,
         .call = [](CVexorCtrl &c,
                    const std::vector<Variant> &) { return Variant::I4(c.AudioTransmitStop()); }},
        {.name = "Language",
         .dispid = 104,
         .type = V::Text,
         .access = A::Member,
         .persist = 141,
         .defText = "English",
         .text = TEXT_OF(language),
         .notify = &CVexorCtrl::OnPropertyChanged},
        {.name = "AudioMode",
         .dispid = 105,
         .type = V::Bool,
         .persist = 142,
         .defNumber = 1,
         .word = WORD_OF(audioMode)},
        {.name = "ShowFPS",
         .dispid = 119,
         .type = V::Bool,
         .persist = 143,
         .defNumber = 1,
         .word = WORD_OF(showFPS)},
        {.name = "FullScreen",
         .dispid = 106,
         .type = V::Bool,
         .access = A::Member,
         .persist = 144,
         .word = WORD_OF(fullScreen),
         .notify = &CVexorCtrl::OnFullScreenChanged},
        {.name = "RecordDir",
         .dispid = 107,
         .type = V::Text,
         .persist = 146,
         .keepCurrent = true,
         .text = TEXT_OF(recordDir),
         .set = [](CVexorCtrl &c, const Variant &v) { return c.SetRecordDir(v.bstr()); }},
        {.name = "SnapDir",
         .dispid = 108,
         .type = V::Text,
         .persist = 145,
         .keepCurrent = true,
         .text = TEXT_OF(snapDir),
         .set = [](CVexorCtrl &c, const Variant &v) { return c.SetSnapDir(v.bstr()); }},
        {.name = "Snap",
         .dispid = 111,
         .type = V::Bool,
         .access = A::Method,
         .call = [](CVexorCtrl &c,
                    const std::vector<Variant> &) { return Variant::Bool(c.Snap() != 0); }},
        {.name = "StartRecord",
         .dispid = 109,
         .type = V::Void,
         .access = A::Method,
         .call =
             [](CVexorCtrl &c, const std::vector<Variant> &) {
                 // StartRecord first stops any recording under way, so each call begins a new
                 // file.
                 c.StartRecord();
                 return Variant();
             }},
        {.name = "StopRecord",
         .dispid = 110,
         .type = V::Void,
         .access = A::Method,
         .call =
             [](CVexorCtrl &c, const std::vector<Variant> &) {
                 c.StopRecord();
                 return Variant();
             }},
        {.name = "EnableStastics",
         .dispid = 113,
         .type = V::Bool,
         .persist = 147,
         .defNumber = 1,
         .word = WORD_OF(enableStastics)},
        {.name = "Statistic",
         .dispid = 114,
         .type = V::Void,
         .access = A::Method,
         .params = {V::Bool},
         .call =
             [](CVexorCtrl &c, const std::vector<Variant> &a) {
                 // The script's Bool is reduced to TRUE or FALSE.
                 c.Statistic(a[0].boolVal() ? TRUE : FALSE);
                 return Variant();
             }},
        {.name = "DigitalZoom",
         .dispid = 115,
         .type = V::Void,
         .access = A::Method,
         .params = {V::Bool},
         .call =
             [](CVexorCtrl &c, const std::vector<Variant> &a) {
                 // Same reduction as Statistic, so DigitalZoom sees only 1 or 0.
                 c.DigitalZoom(a[0].boolVal() ? TRUE : FALSE);
                 return Variant();
             }},
        {.name = "DigitalZoomInOut",
         .dispid = 1000,
         .type = V::Void,
         .access = A::Method,
         .params = {V::Long},
         .call =
             [](CVexorCtrl &c, const std::vector<Variant> &a) {
                 // The Long goes to DigitalZoomInOut as given, without a range check here.
                 c.DigitalZoomInOut(a[0].i4());
                 return Variant();
             }},
        {.name = "Volume",
         .dispid = 116,
         .type = V::Void,
         .access = A::Method,
         .params = {V::Bool},
         .call =
             [](CVexorCtrl &c, const std::vector<Variant> &a) {
                 // TRUE is 1, which matters: Volume opens its panel only when show == 1, and any
                 // other value closes it.
                 c.Volume(a[0].boolVal() ? TRUE : FALSE);
                 return Variant();
             }},
        {.name = "AboutBox",
         .dispid = 117,
         .type = V::Void,
         .access = A::Method,
         .call =
             [](CVexorCtrl &c, const std::vector<Variant> &) {
                 // The argument list is ignored, as for every method declared without params.
                 c.AboutBox();
                 return Variant();
             }},
        {.name = "OCXVersion",
         .dispid = 118,
         .type = V::Text,
         .access = A::ReadOnly,
         .get = [](CVexorCtrl &) { return Variant::Str("6,1,0,81"); }},
        {.name = "ViewWidth",
         .dispid = 257,
         .type = V::Short,
         .access = A::Member,
         .persist = 149,
         .persistAs = V::Long,
         .word = WORD_OF(viewWidth),
         .notify = &CVexorCtrl::OnPropertyChanged},
        {.name = "ViewHeight",
         .dispid = 258,
         .type = V::Short,
         .access = A::Member,
         .persist = 150,
         .persistAs = V::Long,
         .word = WORD_OF(viewHeight),
         .notify = &CVexorCtrl::OnPropertyChanged},
        {.name = "hWnd", .dispid = DISPID_HWND, .type = V::Long, .access = A::Stock},
        // Saved by the container only; no script reaches it.
        {.name = "AudioCGI",
         .dispid = 0,
         .type = V::Text,
         .access = A::PersistOnly,
         .persist = 148,
         .defText = "transmit.cgi",
         .text = TEXT_OF(audioCGI)},
    };
    // make_integer_sequence<int, 10> yields 0..9, one instantiation of add_roi and add_motion for
    // each.
    add_windows(t, std::make_integer_sequence<int, 10>{});
    return t;
}

// Each event has a name, a DISPID and its argument types. The three mouse events carry three Longs
// each, and OnError carries a Long and a text.
const EventDef kEvents[] = {
    {"MsgOut", 101, {}},
    {"OnConnected", 102, {}},
    {"OnDisconnected", 103, {}},
    {"OnLButtonDown", 12001, {V::Long, V::Long, V::Long}},
    {"OnError", 12002, {V::Long, V::Text}},
    {"OnLButtonUp", 12003, {V::Long, V::Long, V::Long}},
    {"OnLButtonDblClk", 12004, {V::Long, V::Long, V::Long}},
};

} // namespace

const DispatchTable<CVexorCtrl> &VexorDispatchTable()
{
    // Built once, on the first call, as function-local statics. defs is declared first, so it is
    // constructed before table and destroyed after it.
    static const std::vector<Def> defs = build_table();
    static const DispatchTable<CVexorCtrl> table{defs};
    return table;
}

std::span<const EventDef> VexorEvents()
{
    // A span over the static array, valid for the program's lifetime.
    return kEvents;
}

const DispatchMap &CVexorCtrl::GetDispatchMap() const
{
    // Every control instance returns the same shared table.
    return VexorDispatchTable();
}
std::span<const EventDef> CVexorCtrl::GetEventMap() const
{
    // Returns the same array as VexorEvents.
    return kEvents;
}

} // namespace vidora
