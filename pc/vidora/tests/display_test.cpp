// The decoder sinks drawing into the display: pixels against the decoded
// picture, the turns of the picture, joining mid-GOP and size changes.
#include <vidora_test/test_streams.h>

#include <vidora/decoder_sink.h>
#include <vidora/display.h>
#include <vidora_rtsp/media_decoder.h>
#include <vidora/vidora_ctrl.h>

#include <cam_test/root.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "bt601.h"

using namespace pcwin;
using namespace vidora;
using vidora_test::EncodeBars;
using vidora_test::TestStream;

namespace
{

// The control with the messages the display sends it recorded.
class ProbedCtrl : public CVexorCtrl
{
  public:
    struct Seen {
        UINT msg;
        WPARAM wp;
        LPARAM lp;
    };
    std::vector<Seen> seen;

    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override
    {
        if (msg == WM_FRAME_SIZE_CHANGED || msg == WM_VIEWER_CONNECTED)
            seen.push_back({msg, wp, lp});
        return CVexorCtrl::WindowProc(msg, wp, lp);
    }
    int count(UINT msg) const
    {
        int n = 0;
        for (const Seen &s : seen)
            n += s.msg == msg;
        return n;
    }
};

class Viewer
{
  public:
    explicit Viewer(int cx = 352, int cy = 288, bool stretch = false)
    {
        EnsureUserFolders();
        ctrl.SetControlSize(cx, cy);
        PropertyBag bag;
        bag.Set("StretchToFit", stretch ? "1" : "0");
        ctrl.LoadProperties(bag);
        EXPECT_TRUE(ctrl.CreateControlWindow(0, RECT{0, 0, cx, cy}));
        PumpPending();
        ctrl.display.viewWidth = cx;
        ctrl.display.viewHeight = cy;
    }
    ~Viewer()
    {
        ctrl.DestroyWindow();
        PumpPending();
    }

    // Feeds frames through a sink on a thread of their own, as the session
    // thread does, then lets the UI thread handle what the display sent.
    void play(const RtspTrack &track, const std::vector<RtspFrame> &frames)
    {
        if (!sink)
            sink = make_decoder_sink(ctrl, track);
        ASSERT_TRUE(sink);
        std::thread t([&] {
            for (const RtspFrame &f : frames)
                sink->on_frame(f);
        });
        t.join();
        PumpPending();
    }

    // The control window's pixel at (x, y) as 0x00RRGGBB.
    uint32_t pixel(int x, int y)
    {
        HDC dc = GetDC(ctrl.m_hWnd);
        auto s = GetDCSurface(dc);
        ReleaseDC(ctrl.m_hWnd, dc);
        return s->at(x, y);
    }

    cam_test::TempRoot root;
    ProbedCtrl ctrl;
    std::unique_ptr<DecoderSink> sink;
};

// The last picture the decoder gives for the frames, as its planes.
DecodedPicture Decode(const TestStream &s)
{
    auto dec = VideoDecoder::create(s.track);
    DecodedPicture pic, last;
    pic.planes_only = true;
    for (const RtspFrame &f : s.frames)
        if (dec->decode(f, &pic) == 1)
            last = pic;
    return last;
}

// The pixel (x, y) of the decoded picture as 0x00RRGGBB, by the BT.601
// equations.
uint32_t PixelOf(const DecodedPicture &p, int x, int y)
{
    return vidora_test::Bt601Pixel(p.planes->frame(), x, y);
}

// Whether a shown pixel is the reference one to within the rounding of a
// fixed-point conversion (two steps in each channel).
bool Near(uint32_t shown, uint32_t want)
{
    for (int shift : {0, 8, 16})
        if (std::abs(static_cast<int>((shown >> shift) & 0xff) -
                     static_cast<int>((want >> shift) & 0xff)) > 2)
            return false;
    return (shown >> 24) == 0;
}

// The strongest channel of a pixel: 'r', 'g', 'b', or 'w' for grey/white
// and 'k' for black.
char Hue(uint32_t px)
{
    int r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
    int hi = std::max({r, g, b}), lo = std::min({r, g, b});
    if (hi < 60)
        return 'k';
    if (hi - lo < 50)
        return 'w';
    if (r > 120 && g > 120)
        return 'y';
    if (g > 120 && b > 120)
        return 'c';
    if (r > 120 && b > 120)
        return 'm';
    return r == hi ? 'r' : g == hi ? 'g' : 'b';
}

struct Turn {
    const char *name;
    bool flip, mirror;
};
constexpr Turn kTurns[] = {{"none", false, false},
                           {"Mirror", false, true},
                           {"VerticalFlip", true, false},
                           {"both", true, true}};

} // namespace

// At 1:1 the window shows the decoded picture, turned as asked, in the
// colours the BT.601 equations give its samples (limited range for H.264 and
// MPEG-4, full range for JPEG); the bars land where the turn puts them, and
// nothing of the picture strays: at a width of whole vector blocks (176) and
// at another (168).
TEST(DisplaySinks, WindowShowsTheDecodedPictureInEveryTurn)
{
    const int h = 144;
    for (int w : {176, 168})
        for (const char *codec : {"H264", "MP4V-ES", "JPEG"}) {
            TestStream s = EncodeBars(codec, w, h, 12);
            DecodedPicture ref = Decode(s);
            ASSERT_EQ(ref.width, w) << codec;
            for (const Turn &t : kTurns) {
                SCOPED_TRACE(testing::Message() << codec << " " << w << " " << t.name);
                Viewer v;
                v.ctrl.SetVerticalFlip(t.flip);
                v.ctrl.SetMirror(t.mirror);
                v.play(s.track, s.frames);
                EXPECT_EQ(v.ctrl.session.stats.pictureWidth, w);
                EXPECT_EQ(v.ctrl.session.stats.pictureHeight, h);
                int wrong = 0;
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++) {
                        int sx = t.mirror ? w - 1 - x : x, sy = t.flip ? h - 1 - y : y;
                        wrong += !Near(v.pixel(x, y), PixelOf(ref, sx, sy));
                    }
                EXPECT_EQ(wrong, 0);
                // Top left and top right of the window: which bars are there.
                int top = t.flip ? h - 4 : 3, bottom = t.flip ? 3 : h - 4;
                char left = Hue(v.pixel(4, top)), right = Hue(v.pixel(w - 5, top));
                EXPECT_EQ(left, t.mirror ? 'b' : 'w');
                EXPECT_EQ(right, t.mirror ? 'w' : 'b');
                EXPECT_EQ(Hue(v.pixel(w / 2, bottom)), 'k');
            }
        }
}

// Joining an H.264 stream between key pictures: nothing is drawn and no size
// is announced until the IDR picture; the SDP's parameter sets start the
// decoder although the stream has not repeated them yet.
TEST(DisplaySinks, H264JoinedMidGopDrawsFromTheFirstIdr)
{
    TestStream s = EncodeBars("H264", 176, 144, 25, 10);
    ASSERT_TRUE(s.frames[10].key);
    Viewer v;
    std::vector<RtspFrame> before(s.frames.begin() + 3, s.frames.begin() + 10);
    v.play(s.track, before);
    EXPECT_EQ(v.ctrl.count(WM_FRAME_SIZE_CHANGED), 0);
    EXPECT_EQ(v.ctrl.count(WM_VIEWER_CONNECTED), 0);
    EXPECT_EQ(v.ctrl.session.stats.pictureWidth, 0);
    EXPECT_EQ(v.ctrl.session.stats.framesThisSecond, 0u);
    EXPECT_EQ(v.pixel(10, 10), 0u);
    EXPECT_EQ(v.ctrl.session.stats.totalFrames, 7u);

    std::vector<RtspFrame> from_idr(s.frames.begin() + 10, s.frames.end());
    v.play(s.track, from_idr);
    EXPECT_EQ(v.ctrl.count(WM_VIEWER_CONNECTED), 1);
    EXPECT_EQ(v.ctrl.count(WM_FRAME_SIZE_CHANGED), 1);
    EXPECT_EQ(v.ctrl.session.stats.framesThisSecond, 15u);
    EXPECT_EQ(Hue(v.pixel(4, 3)), 'w');
}

// The size the description announces makes the back buffer before the first
// frame comes, and the first picture is drawn into that very buffer. The
// announcement is only a guess: pictures of another size decode and draw
// exactly as they would without it.
TEST(DisplaySinks, TheAnnouncedSizeIsReadyBeforeTheFirstPicture)
{
    TestStream s = EncodeBars("H264", 320, 240, 3);
    Viewer v;
    v.play(s.track, {});
    auto back = GetBitmapSurface(static_cast<HBITMAP>(v.ctrl.display.frameBitmap.m_hObject));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width(), 320);
    EXPECT_EQ(back->height(), 240);
    v.play(s.track, s.frames);
    EXPECT_EQ(GetBitmapSurface(static_cast<HBITMAP>(v.ctrl.display.frameBitmap.m_hObject)), back);
    EXPECT_EQ(Hue(v.pixel(4, 3)), 'w');

    TestStream small = EncodeBars("H264", 176, 144, 3);
    RtspTrack unannounced = small.track;
    unannounced.params.erase("sprop-parameter-sets");
    const DecodedPicture ref = Decode({unannounced, small.frames});
    ASSERT_EQ(ref.width, 176);
    Viewer w;
    w.play(s.track, small.frames);
    EXPECT_EQ(w.ctrl.session.stats.pictureWidth, 176);
    int wrong = 0;
    for (int y = 0; y < 144; y++)
        for (int x = 0; x < 176; x++)
            wrong += !Near(w.pixel(x, y), PixelOf(ref, x, y));
    EXPECT_EQ(wrong, 0);
}

// The size a description announces is a guess: the pictures that come decide
// what memory the back buffer keeps, stretched or not. A description that
// announces 2048 x 2048 for pictures of 320 x 240 gets its buffer back at the
// first picture, in a next session of the same pictures too, and a session
// of smaller pictures has a buffer of their size.
TEST(DisplaySinks, TheBackBufferFollowsThePicturesNotTheAnnouncement)
{
    TestStream big = EncodeBars("H264", 2048, 2048, 1);
    TestStream small = EncodeBars("H264", 320, 240, 3);
    TestStream smaller = EncodeBars("H264", 176, 144, 3);
    RtspTrack lying = small.track;
    lying.params["sprop-parameter-sets"] = big.track.params.at("sprop-parameter-sets");
    for (bool stretch : {true, false}) {
        SCOPED_TRACE(stretch ? "stretched" : "at the picture's size");
        Viewer v(352, 288, stretch);
        auto held = [&] {
            auto back =
                GetBitmapSurface(static_cast<HBITMAP>(v.ctrl.display.frameBitmap.m_hObject));
            return back ? back->pixels().capacity() * sizeof(uint32_t) : 0;
        };
        for (const TestStream *session : {&small, &small, &smaller}) {
            const auto &f = session->frames;
            SCOPED_TRACE(std::to_string(f.size()) + " frames");
            v.sink.reset();
            v.play(lying, {});
            EXPECT_EQ(held(), 2048u * 2048 * 4) << "made ahead for the announced size";
            v.play(lying, f);
            const size_t w = session == &small ? 320 : 176, h = session == &small ? 240 : 144;
            EXPECT_EQ(held(), w * h * 4);
            EXPECT_EQ(Hue(v.pixel(4, 3)), 'w');
        }
    }
}

// A stream that changes size: VWidth and VHeight follow, one size message
// per change, and the new picture is drawn whole.
TEST(DisplaySinks, ResolutionChangeIsAnnouncedOnce)
{
    for (const char *codec : {"JPEG", "H264"}) {
        SCOPED_TRACE(codec);
        TestStream small = EncodeBars(codec, 176, 144, 5, 5);
        TestStream large = EncodeBars(codec, 320, 240, 5, 5);
        Viewer v;
        v.play(small.track, small.frames);
        v.play(small.track, large.frames);
        v.play(small.track, small.frames);
        std::vector<std::pair<WPARAM, LPARAM>> sizes;
        for (auto &m : v.ctrl.seen)
            if (m.msg == WM_FRAME_SIZE_CHANGED)
                sizes.emplace_back(m.wp, m.lp);
        std::vector<std::pair<WPARAM, LPARAM>> want = {{176, 144}, {320, 240}, {176, 144}};
        EXPECT_EQ(sizes, want);
        EXPECT_EQ(v.ctrl.count(WM_VIEWER_CONNECTED), 1);
        Variant vw, vh;
        DISPID id;
        v.ctrl.GetIDOfName("VWidth", &id);
        v.ctrl.Invoke(id, DISPATCH_PROPERTYGET, {}, &vw);
        v.ctrl.GetIDOfName("VHeight", &id);
        v.ctrl.Invoke(id, DISPATCH_PROPERTYGET, {}, &vh);
        EXPECT_EQ(VariantToString(vw), "176");
        EXPECT_EQ(VariantToString(vh), "144");
    }
}

// Pictures whose bytes were damaged are dropped and counted, never drawn
// from what the buffer held before.
TEST(DisplaySinks, DamagedJpegIsNotDrawn)
{
    TestStream s = EncodeBars("JPEG", 176, 144, 2);
    Viewer v;
    RtspFrame cut = s.frames[0];
    cut.data.resize(cut.data.size() / 2);
    v.play(s.track, {cut});
    EXPECT_EQ(v.ctrl.count(WM_VIEWER_CONNECTED), 0);
    EXPECT_EQ(v.pixel(4, 3), 0u);
    v.play(s.track, {s.frames[1]});
    EXPECT_EQ(v.ctrl.count(WM_VIEWER_CONNECTED), 1);
    EXPECT_EQ(Hue(v.pixel(4, 3)), 'w');
}

// With StretchToFit the picture fills the view: a 176 x 144 picture in a
// 352 x 288 view is drawn twice as large, pixel for pixel.
TEST(DisplaySinks, StretchToFitFillsTheView)
{
    TestStream s = EncodeBars("JPEG", 176, 144, 2);
    DecodedPicture ref = Decode(s);
    Viewer v(352, 288, true);
    v.play(s.track, s.frames);
    int wrong = 0;
    for (int y = 0; y < 288; y++)
        for (int x = 0; x < 352; x++)
            wrong += !Near(v.pixel(x, y), PixelOf(ref, x / 2, y / 2));
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(v.ctrl.seen.front().msg, static_cast<UINT>(WM_FRAME_SIZE_CHANGED));
}

// A picture shown pixel for pixel goes straight into the window, yet the
// back buffer keeps it for repaints: a repaint over a scribbled window shows
// the last picture, turned as it was, while the session plays and after it
// has ended, at the picture's size and stretched to a view of that size.
TEST(DisplaySinks, RepaintsShowTheLastPicture)
{
    TestStream s = EncodeBars("H264", 176, 144, 4);
    for (bool stretch : {false, true})
        for (bool ended : {false, true}) {
            SCOPED_TRACE(std::string(stretch ? "stretched" : "at its size") +
                         (ended ? ", session ended" : ", session playing"));
            Viewer v(176, 144, stretch);
            v.ctrl.SetMirror(true);
            v.play(s.track, s.frames);
            std::vector<uint32_t> shown;
            for (int y = 0; y < 144; y++)
                for (int x = 0; x < 176; x++)
                    shown.push_back(v.pixel(x, y));
            ASSERT_EQ(Hue(shown[3 * 176 + 4]), 'b');
            if (ended)
                v.sink.reset();
            HDC dc = GetDC(v.ctrl.m_hWnd);
            const RECT all{0, 0, 176, 144};
            FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
            ReleaseDC(v.ctrl.m_hWnd, dc);
            InvalidateRect(v.ctrl.m_hWnd, nullptr, FALSE);
            UpdateWindow(v.ctrl.m_hWnd);
            int wrong = 0;
            for (int y = 0; y < 144; y++)
                for (int x = 0; x < 176; x++)
                    wrong += v.pixel(x, y) != shown[static_cast<size_t>(y) * 176 + x];
            EXPECT_EQ(wrong, 0);
        }
}
