// On-screen display against the simulated capture inputs and overlay
// devices: the texts, what the overlay is asked and when, what a frame shows
// compared with the pure scene, drawn text in both picture layouts, user
// glyphs, and hostile settings.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <avparam/dbcache.h>
#include <avpump/luma.h>
#include <avpump/osd.h>
#include <avpump/osd_font.h>
#include <cambase/base.h>
#include <cam_test/root.h>
#include <camutil/camutil.h>
#include <devsim/fcap_v4l1.h>
#include <nvram/nvram.h>

namespace
{

using Clock = std::chrono::steady_clock;

// The base settings show date, clock and the text "Hello" in white on an opaque near-black
// background with a 24-hour clock; the own formats are filled in but stay off until a case turns
// them on.
OSDParam base_param()
{
    OSDParam o = {};
    o.enabled = 1;
    o.date_enabled = 1;
    o.clock_enabled = 1;
    o.text_enabled = 1;
    str_copy_to(o.string, sizeof o.string, "Hello");
    o.color = 0xFFFFFF;
    o.bg_color = 0x101010;
    o.transparent = 0;
    str_copy_to(o.date_format, sizeof o.date_format, "YYYY-MM-DD");
    str_copy_to(o.own_date_format, sizeof o.own_date_format, "%Y%b%d");
    str_copy_to(o.own_time_format, sizeof o.own_time_format, "%H%M%S");
    o.time_format = 24;
    return o;
}

class Utc : public testing::Test
{
  protected:
    // Pins the time zone to UTC and has the C library reread it, so a fixed time_t formats to the
    // same text on every machine.
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

using OsdText = Utc;

TEST_F(OsdText, DateClockAndStringJoined)
{
    const time_t t = 1781267400; /* 2026-06-12 12:30:00 UTC, a Friday */
    struct {
        const char *what;
        void (*set)(OSDParam &);
        const char *want;
    } cases[] = {
        {"date, clock, string", [](OSDParam &) {}, "2026-06-12 12:30:00 Hello"},
        {"12-hour clock shows noon as 00", [](OSDParam &o) { o.time_format = 12; },
         "2026-06-12 00:30:00 Hello"},
        {"day and month names",
         [](OSDParam &o) { str_copy_to(o.date_format, 32, "Www Mmm DD YYYY"); },
         "Fri Jun 12 2026 12:30:00 Hello"},
        {"US date", [](OSDParam &o) { str_copy_to(o.date_format, 32, "MM/DD/YYYY"); },
         "06/12/2026 12:30:00 Hello"},
        {"unknown date format: no date", [](OSDParam &o) { str_copy_to(o.date_format, 32, "D"); },
         "12:30:00 Hello"},
        {"empty date format means YYYY-MM-DD", [](OSDParam &o) { o.date_format[0] = 0; },
         "2026-06-12 12:30:00 Hello"},
        {"own formats",
         [](OSDParam &o) {
             o.own_date_format_enabled = 1;
             o.own_time_format_enabled = 1;
         },
         "2026Jun12 123000 Hello"},
        {"own format too long for 31 characters: empty",
         [](OSDParam &o) {
             o.own_time_format_enabled = 1;
             str_copy_to(o.own_time_format, 32, "%c %c %c");
         },
         "2026-06-12 Hello"},
        {"clock only", [](OSDParam &o) { o.date_enabled = o.text_enabled = 0; }, "12:30:00"},
    };
    for (auto &c : cases) {
        OSDParam o = base_param();
        // A part that formats to nothing leaves no blank behind: with an unknown date format or an
        // overlong own time format, the remaining parts join with single spaces.
        c.set(o);
        char text[OSD_TEXT_SIZE];
        osd_build_text(&o, t, text);
        EXPECT_STREQ(text, c.want) << c.what;
    }
}

TEST(OsdCodes, UserGlyphReferencesAndLiterals)
{
    struct {
        const char *text;
        std::vector<int> want;
    } cases[] = {
        {"|05ABC", {FOSD_USER_CODE(5), 'A', 'B', 'C'}},
        {"|60|01", {FOSD_USER_CODE(60), FOSD_USER_CODE(1)}},
        /* "|" is special only before 01..60; a character outside the font
         * (the bar, control bytes, bytes above 0x7F) shows as "0". */
        {"|00", {'0', '0', '0'}},
        {"|61", {'0', '6', '1'}},
        {"a|5", {'a', '0', '5'}},
        {"x\x01\xC3\xA9\xB0", {'x', '0', '0', '0', OSD_DEGREE}},
    };
    for (auto &c : cases) {
        uint8_t codes[FOSD_STRING_MAX];
        int n = osd_text_codes(c.text, codes, FOSD_STRING_MAX);
        EXPECT_EQ(std::vector<int>(codes, codes + n), c.want) << c.text;
    }
    uint8_t codes[FOSD_STRING_MAX];
    // With room for 28 codes, "|05ABCDEF" gives 7: the reference is one code, followed by the six
    // letters.
    EXPECT_EQ(osd_text_codes("|05ABCDEF", codes, 28), 7) << "a reference is one code";
    // 352 / 12 - 1 is 28 in integer arithmetic, and 100 characters are cut to that many codes.
    EXPECT_EQ(osd_text_codes(std::string(100, 'x').c_str(), codes, 352 / 12 - 1), 28);
}

TEST(OsdColour, RgbToYuv)
{
    int y, u, v;
    rgb_to_yuv(255, 0, 0, &y, &u, &v);
    // Pure red gives a V of 255 and pure blue a U of 255, while black sits at the chroma midpoint
    // 128.
    EXPECT_EQ(std::vector<int>({y, u, v}), std::vector<int>({76, 84, 255}));
    rgb_to_yuv(0, 0, 255, &y, &u, &v);
    EXPECT_EQ(std::vector<int>({y, u, v}), std::vector<int>({29, 255, 107}));
    rgb_to_yuv(0, 0, 0, &y, &u, &v);
    EXPECT_EQ(std::vector<int>({y, u, v}), std::vector<int>({0, 128, 128}));
}

/* One capture input on the simulator, playing the frames of a raw file so
 * that the pure scene is known, with its OSD. */
struct Input {
    cam_test::TempRoot root;
    std::vector<uint8_t> scene;
    VAContext *va = va_context_new(nullptr);
    RawVideoContext *raw = raw_video_create();
    int w16, h16;

    // Fills the padded luma with x + 2y and each chroma byte with its index times 7, both wrapping
    // at 256, writes that as the scene file the simulated capture plays, then opens the device and
    // sets up the OSD.
    Input(int devno, int w, int h, const OSDParam &osd)
    {
        w16 = (w + 15) / 16 * 16;
        h16 = (h + 15) / 16 * 16;
        scene.resize((size_t)w16 * h16 * 3 / 2);
        size_t ys = (size_t)w16 * h16;
        for (int y = 0; y < h16; y++)
            for (int x = 0; x < w16; x++)
                scene[(size_t)y * w16 + x] = (uint8_t)(x + 2 * y);
        for (size_t i = ys; i < scene.size(); i++)
            scene[i] = (uint8_t)(i * 7);
        cam_test::write_file(root.path("/scene.yuv"), std::string(scene.begin(), scene.end()));
        /* The sensor size that makes this node's input w x h. */
        int shift = devno == 1 ? 0 : devno == 3 ? 1 : 2;
        cam_test::write_file(root.path("/sim/capture/scene"),
                             "max=" + std::to_string(w << shift) + "x" +
                                 std::to_string(h << shift) +
                                 "\nfps=30\nfile=" + root.path("/scene.yuv") + "\n");
        raw->width = w;
        raw->height = h;
        snprintf(raw->device, sizeof raw->device, "/dev/video%d", devno);
        EXPECT_EQ(raw->open(raw), 0);
        va->raw = raw;
        va->osd = osd;
        EXPECT_EQ(osd_setup(va), 0);
    }
    // The OSD is closed first, then the input is detached and freed, and the context goes last.
    ~Input()
    {
        osd_close(va);
        va->raw = nullptr;
        raw_video_free(raw);
        va_context_free(va);
    }
    void grab()
    {
        // Each grab must deliver a frame; captures is counted up here by hand.
        ASSERT_GT(raw->grab(raw), 0);
        raw->captures++;
    }
    std::string log() { return cam_test::read_file(root.path("/sim/osd.log")); }
    // Returns the simulator's OSD log lines that contain what anywhere, in log order.
    std::vector<std::string> log_lines(const std::string &what)
    {
        std::vector<std::string> v;
        std::istringstream in(log());
        std::string l;
        while (std::getline(in, l))
            if (l.find(what) != std::string::npos)
                v.push_back(l);
        return v;
    }
};

/* The pixels where the frame differs from the scene, as a bounding box of
 * the luma plane (chroma differences widened to luma pixels). */
struct Box {
    // x0 and y0 start huge and x1 and y1 at -1, so the first add sets all four and empty() holds
    // only before any add; x1 and y1 are exclusive.
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    void add(int x, int y)
    {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x + 1);
        y1 = std::max(y1, y + 1);
    }
    bool empty() const { return x1 < 0; }
};

Box changed(const uint8_t *frame, const std::vector<uint8_t> &scene, int w16, int h16)
{
    Box b;
    for (int y = 0; y < h16; y++)
        for (int x = 0; x < w16; x++)
            if (frame[(size_t)y * w16 + x] != scene[(size_t)y * w16 + x])
                b.add(x, y);
    // U then V, each w16/2 by h16/2, follow the luma plane; a differing chroma sample marks the
    // 2x2 luma block it covers by adding that block's two opposite corners.
    size_t ys = (size_t)w16 * h16;
    for (int plane = 0; plane < 2; plane++)
        for (int y = 0; y < h16 / 2; y++)
            for (int x = 0; x < w16 / 2; x++) {
                size_t i = ys + plane * ys / 4 + (size_t)y * (w16 / 2) + x;
                if (frame[i] != scene[i]) {
                    b.add(2 * x, 2 * y);
                    b.add(2 * x + 1, 2 * y + 1);
                }
            }
    return b;
}

TEST(OsdOverlay, OneStringPerSecondAndTheFrameDiffersOnlyInTheWindow)
{
    Input in(1, 640, 480, base_param());
    /* Set-up: windows hidden, every glyph removed, the basic ones loaded,
     * then the first string with the glyphs of "Hello" and the blank. */
    EXPECT_EQ(in.log_lines("RMCHAR all").size(), 1u);
    EXPECT_EQ(in.log_lines(" CHAR ").size(), strlen(OSD_BASIC_GLYPHS) + 5u); /* H e l o blank */
    // For 2.3 s every frame is grabbed and refreshed; the set-up string plus one per second tick
    // gives three to five STRING lines, while frames run far ahead of them.
    auto start = Clock::now();
    int frames = 0;
    while (Clock::now() - start < std::chrono::milliseconds(2300)) {
        in.grab();
        ASSERT_EQ(osd_refresh(in.va), 0);
        frames++;
    }
    std::string log = in.log();
    auto strings = in.log_lines("STRING");
    ASSERT_GE(strings.size(), 3u) << log; /* the set-up and two ticks at least */
    EXPECT_LE(strings.size(), 5u) << log;
    EXPECT_GT(frames, (int)strings.size() * 3) << "the overlay is not written per frame";
    /* After the first string only strings, windows and on/off follow: no
     * glyph comes or goes across the seconds. */
    size_t first = log.find("STRING");
    EXPECT_EQ(log.find(" CHAR ", first), std::string::npos) << log;
    EXPECT_EQ(log.find("RMCHAR", first), std::string::npos) << log;
    // n=25 is the length of "YYYY-MM-DD hh:mm:ss Hello": 10 + 1 + 8 + 1 + 5.
    std::regex text("STRING n=25 text=\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d Hello$");
    for (auto &s : strings)
        EXPECT_TRUE(std::regex_search(s, text)) << s;

    // Differences from the scene must lie inside the window: from OSD_WIN_X and OSD_WIN_Y in
    // FOSD_POS_UNIT steps, 25 glyphs wide and one glyph high.
    in.grab();
    Box b = changed(in.raw->frame, in.scene, in.w16, in.h16);
    ASSERT_FALSE(b.empty());
    EXPECT_GE(b.x0, OSD_WIN_X * FOSD_POS_UNIT);
    EXPECT_GE(b.y0, OSD_WIN_Y * FOSD_POS_UNIT);
    EXPECT_LE(b.x1, OSD_WIN_X * FOSD_POS_UNIT + 25 * FOSD_GLYPH_WIDTH);
    EXPECT_LE(b.y1, OSD_WIN_Y * FOSD_POS_UNIT + FOSD_GLYPH_ROWS);
}

TEST(OsdOverlay, ClockDigitsSurviveAReloadOfSixtyUserGlyphs)
{
    OSDParam o = base_param();
    o.date_enabled = 0;
    // With the date off, the text is one user glyph reference and 'A', so the window shows
    // "hh:mm:ss |05A" in 11 cells.
    str_copy_to(o.string, sizeof o.string, "|05A");
    o.custom_count = 60;
    for (int k = 0; k < 60; k++)
        str_copy_to(o.custom[k], OSD_CUSTOM_SIZE, std::string(72, 'f').c_str());
    Input in(1, 640, 480, o);
    /* User glyphs go to their own codes; a reload removes and loads only those. */
    EXPECT_EQ(in.log_lines(" CHAR |").size(), 60u);
    // After the reload the log holds 60 removals and 120 loads of user glyphs, and no removal of a
    // single digit, so the clock's glyphs loaded at set-up stay in place.
    osd_reload_glyphs(in.va->raw->osd, &in.va->osd);
    EXPECT_EQ(in.log_lines("RMCHAR |").size(), 60u);
    EXPECT_EQ(in.log_lines(" CHAR |").size(), 120u);
    std::regex digit("RMCHAR [0-9]$");
    for (auto &l : in.log_lines("RMCHAR"))
        EXPECT_FALSE(std::regex_search(l, digit)) << l;

    /* Every cell of "hh:mm:ss |05A" shows ink of the text colour; the user
     * glyph's cell is all ink. */
    in.grab();
    int yt, u, v;
    rgb_to_yuv(255, 255, 255, &yt, &u, &v);
    const int x0 = OSD_WIN_X * FOSD_POS_UNIT, y0 = OSD_WIN_Y * FOSD_POS_UNIT;
    // Cells are 12 pixels apart and ink counts pixels equal to the luma of white; cell 8 is the
    // blank, cell 9 the user glyph and cell 10 the 'A'.
    for (int cell = 0; cell < 11; cell++) {
        if (cell == 8)
            continue; /* the blank */
        int ink = 0;
        for (int r = 0; r < FOSD_GLYPH_ROWS; r++)
            for (int c = 0; c < FOSD_GLYPH_WIDTH; c++)
                ink += in.raw->frame[(size_t)(y0 + r) * in.w16 + x0 + cell * 12 + c] == yt;
        EXPECT_GT(ink, 5) << "cell " << cell;
        if (cell == 9) {
            EXPECT_EQ(ink, FOSD_GLYPH_ROWS * FOSD_GLYPH_WIDTH);
        }
    }
}

TEST(OsdOverlay, DisabledHidesOnceAndColoursGoOutOnlyOnChange)
{
    Input in(3, 320, 240, base_param());
    in.va->osd.transparent = 1000; /* hostile: taken as 99 */
    in.va->osd.bg_color = -1;
    // The second refresh sends nothing new: TRANSPARENT appears once at set-up and once for the
    // change.
    ASSERT_EQ(osd_refresh(in.va), 0);
    ASSERT_EQ(osd_refresh(in.va), 0);
    auto pal = in.log_lines("TRANSPARENT");
    ASSERT_EQ(pal.size(), 2u); /* set-up, then the one change */
    EXPECT_NE(pal[1].find("level=3"), std::string::npos);
    in.va->osd.enabled = 0;
    size_t offs = in.log_lines("OFF").size();
    // Two refreshes while disabled add exactly FOSD_WINDOWS OFF lines, one per window, so hiding
    // is sent once and not on every refresh; the next frame then equals the scene.
    osd_refresh(in.va);
    osd_refresh(in.va);
    EXPECT_EQ(in.log_lines("OFF").size(), offs + FOSD_WINDOWS);
    in.grab();
    EXPECT_TRUE(changed(in.raw->frame, in.scene, in.w16, in.h16).empty());
}

TEST(OsdOverlay, MissingDeviceLeavesCaptureAlone)
{
    cam_test::TempRoot root;
    // With the overlay device failing to open, setup still returns 0 and leaves fd at -1, capture
    // goes on, refresh returns -1, and a second osd_close follows the first.
    cam_test::write_file(root.path("/sim/faults/osd.open"), "");
    cam_test::write_file(root.path("/sim/capture/scene"), "max=640x480\n");
    VAContext *va = va_context_new(nullptr);
    RawVideoContext *raw = raw_video_create();
    raw->width = 640;
    raw->height = 480;
    snprintf(raw->device, sizeof raw->device, "/dev/video1");
    ASSERT_EQ(raw->open(raw), 0);
    va->raw = raw;
    va->osd = base_param();
    EXPECT_EQ(osd_setup(va), 0);
    EXPECT_EQ(raw->osd->fd, -1);
    EXPECT_GT(raw->grab(raw), 0);
    EXPECT_EQ(osd_refresh(va), -1);
    osd_close(va);
    osd_close(va);
    va->raw = nullptr;
    raw_video_free(raw);
    va_context_free(va);
}

TEST(OsdDrawn, TextStaysAboveTheGlyphHeight)
{
    // On /dev/video2 a 160x120 input comes from a 640x480 sensor, and its text is drawn into the
    // frame itself, starting at row 0.
    Input in(2, 160, 120, base_param());
    in.grab();
    osd_refresh(in.va);
    Box b = changed(in.raw->frame, in.scene, in.w16, in.h16);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b.y0, 0);
    EXPECT_LE(b.y1, osd_font_small()->height) << "rows at or below the glyph height untouched";
    /* 25 characters of the small font, 3 to a block: 9 blocks. */
    EXPECT_LE(b.x1, 9 * 16);
    /* U and V stay as captured. */
    size_t ys = (size_t)in.w16 * in.h16;
    // ys/2 covers both chroma planes of ys/4 each.
    EXPECT_EQ(memcmp(in.raw->frame + ys, in.scene.data() + ys, ys / 2), 0);
}

/* The same text drawn into a raster and a macroblock picture gives the same
 * picture once laid out alike. */
TEST(OsdDrawn, BothLayoutsDrawTheSamePicture)
{
    setenv("TZ", "UTC", 1);
    for (int w : {160, 640}) {
        SCOPED_TRACE(w);
        int h = 128;
        // The buffers hold a luma plane only, w by 128 rows, and both widths and the height are
        // multiples of 16, so tiling needs no padding.
        std::vector<uint8_t> rast((size_t)w * h), mb(rast.size()), back(rast.size());
        for (size_t i = 0; i < rast.size(); i++)
            rast[i] = (uint8_t)(i * 13 / 7);
        fcap_plane_tile(mb.data(), rast.data(), w, h, 16, 1);
        // One OSDSetting serves both pictures, with s.raw and va.raw switched between the two
        // refreshes, so the same text goes into each.
        OSDSetting s = {};
        RawVideoContext raw_r{}, raw_m{};
        for (RawVideoContext *r : {&raw_r, &raw_m}) {
            r->width = r->width16 = w;
            r->height = r->height16 = h;
            r->osd = &s;
        }
        raw_r.frame = rast.data();
        raw_m.frame = mb.data();
        raw_m.drv_format = FCAP_FORMAT_MACROBLOCK;
        VAContext va = {};
        va.osd = base_param();
        va.osd.clock_enabled = va.osd.date_enabled = 0;
        str_copy_to(va.osd.string, sizeof va.osd.string, "Cam 7: 20%|05 \\/=-.");
        va.osd.transparent = 50;
        s.kind = OSD_KIND_DRAWN;
        s.fd = -1;
        std::vector<uint8_t> before = rast;
        va.raw = &raw_r;
        s.raw = &raw_r;
        osd_refresh(&va);
        va.raw = &raw_m;
        s.raw = &raw_m;
        osd_refresh(&va);
        // Untiling the macroblock picture must give the raster result byte for byte, and the
        // raster picture must have changed, so the match is not two untouched copies.
        fcap_plane_tile(back.data(), mb.data(), w, h, 16, 0);
        EXPECT_EQ(back, rast);
        EXPECT_NE(before, rast);
    }
}

TEST(OsdHostile, LongTextsAndControlBytesStayInsideTheBuffers)
{
    cam_test::TempRoot root;
    // The settings go through nvram and param_get_osd; caches are flushed and nvram closed before
    // the writes and again after the read, so the read sees exactly these values.
    nvram_close();
    db_flush("*");
    std::string text(1000, 'W');
    text[10] = '\x01';
    text[11] = '\x1b';
    text[12] = '\xff';
    ASSERT_EQ(nvram_set("Image.I0.Text.String", text.c_str()), 0);
    ASSERT_EQ(nvram_set("Image.I0.Text.TextEnabled", "yes"), 0);
    ASSERT_EQ(nvram_set("Image.I0.Text.Transparent", "-7"), 0);
    ASSERT_EQ(nvram_set("Image.OwnTimeFormatEnabled", "yes"), 0);
    ASSERT_EQ(nvram_set("Image.OwnTimeFormat", "%n%t%%|99|||01"), 0);
    OSDParam o;
    ASSERT_EQ(param_get_osd(&o), 0);
    db_flush("*");
    nvram_close();
    // Widths from 32, narrower than the text, up to 640, each in both layouts and 32 rows high;
    // the 1000-character text with control bytes must be drawn with a return of 0 every time.
    for (int w : {32, 160, 640}) {
        for (int mb = 0; mb < 2; mb++) {
            std::vector<uint8_t> pic((size_t)w * 32 * 3 / 2, 50);
            OSDSetting s = {};
            RawVideoContext raw{};
            raw.width = raw.width16 = w;
            raw.height = raw.height16 = 32;
            raw.frame = pic.data();
            raw.drv_format = mb ? FCAP_FORMAT_MACROBLOCK : FCAP_FORMAT_RASTER;
            raw.osd = &s;
            s.kind = OSD_KIND_DRAWN;
            s.fd = -1;
            s.raw = &raw;
            VAContext va = {};
            va.raw = &raw;
            va.osd = o;
            EXPECT_EQ(osd_refresh(&va), 0);
        }
    }
    char out[OSD_TEXT_SIZE];
    // Built for time 0, the text fills the buffer to OSD_TEXT_SIZE - 1 characters and stops there
    // with its terminator.
    osd_build_text(&o, 0, out);
    EXPECT_EQ(strlen(out), OSD_TEXT_SIZE - 1u);
}

} // namespace
