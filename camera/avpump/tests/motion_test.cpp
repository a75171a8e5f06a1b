// Motion detection and luminance sampling on synthetic frames: the levels and
// flags of the windows, exclusion, the sensitivity curve, the warm-up, the
// texts on the pipes, hostile windows, both picture layouts, and the counts
// of the per-pixel mask against a literal loop over every window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <avpump/motion.h>
#include <cam_test/root.h>
#include <camutil/camutil.h>
#include <devsim/fcap_v4l1.h>

namespace
{

// Bounds are in 1/10000 of the picture's width and height (ALL covers it whole); sens and obj
// become Sensitivity and ObjectSize, and a nonzero exclude makes a window that removes its pixels
// from the others.
struct Win {
    int index, left, top, right, bottom, sens, obj, exclude;
};

/* A motion input with its frame buffer, as the video thread holds it. */
struct MotionInput {
    VAContext *va = va_context_new(nullptr);
    RawVideoContext *raw = raw_video_create();
    std::vector<uint8_t> frame;
    bool macroblock;

    // Rounds the picture up to multiples of 16 (160x120 becomes 160x128), allocates a zeroed 4:2:0
    // frame of that size and two zeroed luma-sized md buffers, and appends each window, marked
    // valid, in the order given; md_prepare must return 0 before any analysis.
    MotionInput(int w, int h, bool mb, const std::vector<Win> &wins) : macroblock(mb)
    {
        raw->width = w;
        raw->height = h;
        raw->width16 = (w + 15) / 16 * 16;
        raw->height16 = (h + 15) / 16 * 16;
        raw->drv_format = mb ? FCAP_FORMAT_MACROBLOCK : FCAP_FORMAT_RASTER;
        frame.assign((size_t)raw->width16 * raw->height16 * 3 / 2, 0);
        raw->frame = frame.data();
        va->raw = raw;
        va->motion_input = 1;
        va->width16 = raw->width16;
        va->height16 = raw->height16;
        size_t n = (size_t)va->width16 * va->height16;
        va->md_buf[0] = (uint8_t *)calloc(1, n);
        va->md_buf[1] = (uint8_t *)calloc(1, n);
        for (const Win &w : wins) {
            auto *m = (MDWindow *)calloc(1, sizeof(MDWindow));
            m->index = w.index;
            m->left = w.left;
            m->top = w.top;
            m->right = w.right;
            m->bottom = w.bottom;
            m->Sensitivity = w.sens;
            m->ObjectSize = w.obj;
            m->exclude = w.exclude;
            m->valid = 1;
            linklist_append(&va->md_windows, m);
        }
        EXPECT_EQ(md_prepare(raw, va), 0);
    }
    // The input is detached from the context before it is freed, then md_close releases the motion
    // state, and the context goes last.
    ~MotionInput()
    {
        va->raw = nullptr;
        raw_video_free(raw);
        md_close(va);
        va_context_free(va);
    }
    int w16() const { return raw->width16; }
    int h16() const { return raw->height16; }
    /* Hands a raster luma picture to the input as the driver would lay it out. */
    void deliver(const std::vector<uint8_t> &luma)
    {
        // The macroblock layout gets the luma tiled by fcap_plane_tile, the raster layout a plain
        // copy of the luma plane only; the chroma stays as allocated.
        if (macroblock)
            fcap_plane_tile(frame.data(), luma.data(), w16(), h16(), 16, 1);
        else
            memcpy(frame.data(), luma.data(), luma.size());
        raw->captures.fetch_add(1);
    }
    int analyse(MDResult *res, int *lum) { return md_analyse(raw, va, res, lum); }
    /* Nine captures of a (the warm-up: nothing is analysed), then b as the
     * tenth: the result of the first analysis, -1 when the warm-up was not. */
    int first_analysis(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, MDResult *res)
    {
        int lum;
        // Runs MD_WARMUP_CAPTURES - 1 times; each warm-up analysis must return 1, and any other
        // value ends the helper with -1 before b is delivered.
        for (int i = 1; i < MD_WARMUP_CAPTURES; i++) {
            deliver(a);
            if (analyse(res, &lum) != 1)
                return -1;
        }
        deliver(b);
        return analyse(res, &lum);
    }
};

// Only a luma plane: w16*h16 bytes of v, which deliver copies or tiles into the frame.
std::vector<uint8_t> flat(int w16, int h16, uint8_t v)
{
    return std::vector<uint8_t>((size_t)w16 * h16, v);
}

/* Whole-picture windows in 1/10000. */
constexpr int ALL = 10000;

class MotionLayouts : public testing::TestWithParam<bool>
{
};

TEST_P(MotionLayouts, LevelsFlagsAndExclusionOfOneFrame)
{
    /* 160x128 (no rounding): 20480 pixels. The second frame changes a 64x16
     * block at the top left by 40: 1024 pixels, 5 % of the picture and 10 %
     * of its left half. */
    const int W = 160, H = 128;
    // The expected flags agree with motion being set when the level exceeds the object size: level
    // 5 with size 4 sets it, with size 5 does not, and level 0 with size -1 does.
    struct Case {
        const char *what;
        Win win;
        std::vector<Win> excl;
        int level, motion;
    } cases[] = {
        {"5 % of the picture at sensitivity 50", {0, 0, 0, ALL, ALL, 50, 4, 0}, {}, 5, 1},
        {"the same with object size 5", {0, 0, 0, ALL, ALL, 50, 5, 0}, {}, 5, 0},
        {"sensitivity 100 lifts a level of 5", {3, 0, 0, ALL, ALL, 100, 4, 0}, {}, 5 + 58 + 47, 1},
        {"sensitivity 0 gives 0", {0, 0, 0, ALL, ALL, 0, -1, 0}, {}, 0, 1},
        {"right half sees nothing", {1, 5000, 0, ALL, ALL, 50, 0, 0}, {}, 0, 0},
        {"left half: 10 %", {2, 0, 0, 5000, ALL, 50, 4, 0}, {}, 10, 1},
        {"an exclude window over the change",
         {2, 0, 0, 5000, ALL, 50, 0, 0},
         {{5, 0, 0, ALL, 2000, 50, 0, 1}},
         0,
         0},
        {"a window wholly excluded",
         {4, 0, 0, 5000, 5000, 50, -1, 0},
         {{5, 0, 0, ALL, ALL, 50, 0, 1}},
         0,
         1},
    };
    // Each case gets a fresh input, so no window or frame history carries over from the case
    // before.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Exclude windows go in ahead of the tested one; the one with bottom 2000 covers 2000 *
        // 128 / 10000 = 25 rows, which takes in all 16 changed rows, so the left half sees level
        // 0.
        std::vector<Win> wins = c.excl;
        wins.push_back(c.win);
        MotionInput in(W, H, GetParam(), wins);
        std::vector<uint8_t> a = flat(W, H, 100), b = a;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 64; x++)
                b[(size_t)y * W + x] = 140;
        MDResult res[MD_WINDOW_COUNT];
        ASSERT_EQ(in.first_analysis(a, b, res), 0);
        // Results are indexed by the window's index, not its position in the list.
        const MDResult &r = res[c.win.index];
        EXPECT_EQ(r.active, 1);
        EXPECT_EQ(r.level, c.level);
        EXPECT_EQ(r.motion, c.motion);
        for (const Win &e : c.excl)
            EXPECT_EQ(res[e.index].active, 0) << "exclude windows report nothing";
    }
}

TEST_P(MotionLayouts, LuminanceReadsTheTopRowOfEveryBlock)
{
    MotionInput in(160, 120, GetParam(), {});
    MDResult res[MD_WINDOW_COUNT];
    // Starting at -1 shows that the first capture writes the luminance, though it falls in the
    // warm-up and its return value is not checked.
    int lum = -1;
    std::vector<uint8_t> pic = flat(in.w16(), in.h16(), 128);
    in.deliver(pic);
    in.analyse(res, &lum);
    EXPECT_EQ(lum, 5015); /* 80 blocks of 16 x 128: 163840 / 255 x 625 / 80 */
    /* Rows below the top row of a block do not count. */
    for (int y = 0; y < in.h16(); y++)
        if (y % 16)
            memset(&pic[(size_t)y * in.w16()], 0, in.w16());
    in.deliver(pic);
    in.analyse(res, &lum);
    EXPECT_EQ(lum, 5015);
    // A white picture gives LUM_MAX and a black one 0, the two ends of the scale.
    in.deliver(flat(in.w16(), in.h16(), 255));
    in.analyse(res, &lum);
    EXPECT_EQ(lum, LUM_MAX);
    in.deliver(flat(in.w16(), in.h16(), 0));
    in.analyse(res, &lum);
    EXPECT_EQ(lum, 0);
}

// Runs each MotionLayouts test once per layout, false for raster and true for macroblock, naming
// the instances after it.
INSTANTIATE_TEST_SUITE_P(RasterAndMacroblock, MotionLayouts, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) {
                             return i.param ? "Macroblock" : "Raster";
                         });

TEST(MotionLevel, SensitivityCurve)
{
    struct {
        int level, s, want;
    } cases[] = {
        {10, 100, 111}, {10, 50, 10}, {10, 0, 0},      {0, 100, 0}, {20, 25, 10},
        {50, 70, 62},   {99, 95, 99}, {100, 100, 100}, {1, 51, 2},
    };
    // Sensitivity 50 leaves a level as it is and 0 gives 0, and a level of 0 stays 0 even at 100;
    // above 50 the level grows (10 becomes 111 at 100, 1 becomes 2 at 51), below 50 it shrinks (20
    // becomes 10 at 25).
    for (auto &c : cases)
        EXPECT_EQ(md_sensitivity_level(c.level, c.s), c.want) << c.level << " at " << c.s;
}

/* The literal loop: every pixel against every window in list order. */
std::vector<int> literal_counts(const std::vector<Win> &wins, int w, int h, int w16, int h16,
                                const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    // Rectangles are half-open, [l, r) by [t, b), worked out in 64 bits and truncated by integer
    // division; a window with left -2000 on a 160-wide picture starts at column -32 and simply
    // matches no pixel left of 0.
    struct R {
        long long l, t, r, b;
    };
    std::vector<R> px;
    for (const Win &x : wins)
        px.push_back({(long long)w * x.left / 10000, (long long)x.top * h / 10000,
                      (long long)x.right * w / 10000, (long long)x.bottom * h / 10000});
    std::vector<int> count(MD_WINDOW_COUNT, 0);
    // The scan covers the padded w16 x h16 area while the rectangles scale by the real w and h, so
    // on a 160x120 picture the padding rows 120..127 count only for windows whose bottom goes past
    // 10000.
    for (int y = 0; y < h16; y++)
        for (int x = 0; x < w16; x++) {
            size_t i = (size_t)y * w16 + x;
            // A pixel counts only when its two values differ by more than MD_DIFF_THRESHOLD; it
            // then adds one to every include window containing it, unless any exclude window
            // anywhere in the list also contains it.
            if (std::abs(a[i] - b[i]) <= MD_DIFF_THRESHOLD)
                continue;
            for (size_t k = 0; k < wins.size(); k++) {
                if (wins[k].exclude ||
                    !(px[k].l <= x && x < px[k].r && px[k].t <= y && y < px[k].b))
                    continue;
                bool excluded = false;
                for (size_t e = 0; e < wins.size(); e++)
                    if (wins[e].exclude && px[e].l <= x && x < px[e].r && px[e].t <= y &&
                        y < px[e].b)
                        excluded = true;
                if (!excluded)
                    count[wins[k].index]++;
            }
        }
    return count;
}

TEST(MotionMask, CountsEqualTheLoopOverEveryWindow)
{
    std::mt19937 rng(7);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Forty rounds alternate 160x120 (padded to 160x128) and 176x144, use the macroblock layout
    // every fourth round, and draw 1 to MD_WINDOW_COUNT windows, about a quarter of them exclude
    // windows.
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        int w = round % 2 ? 176 : 160, h = round % 2 ? 144 : 120;
        std::vector<Win> wins;
        int n = pick(1, MD_WINDOW_COUNT);
        for (int i = 0; i < n; i++) {
            /* Some reach outside the picture on either side. */
            int l = pick(-2000, 9000), t = pick(-2000, 9000);
            // Right and bottom reach up to 6000 past left and top, so edges run from -2000 to
            // 15000 and zero-size windows occur.
            wins.push_back({i, l, t, l + pick(0, 6000), t + pick(0, 6000), pick(0, 100),
                            pick(0, 30), pick(0, 3) == 0});
        }
        MotionInput in(w, h, round % 4 == 3, wins);
        std::vector<uint8_t> a((size_t)in.w16() * in.h16()), b(a.size());
        for (size_t i = 0; i < a.size(); i++) {
            a[i] = (uint8_t)pick(0, 255);
            // Half the pixels of b copy a; the others take a fresh random value, which may still
            // fall within the threshold.
            b[i] = pick(0, 1) ? a[i] : (uint8_t)pick(0, 255);
        }
        MDResult res[MD_WINDOW_COUNT];
        ASSERT_EQ(in.first_analysis(a, b, res), 0);
        std::vector<int> want = literal_counts(wins, w, h, in.w16(), in.h16(), a, b);
        // Only include windows are compared, since exclude windows report nothing.
        for (const Win &x : wins) {
            if (!x.exclude) {
                EXPECT_EQ(res[x.index].changed, want[x.index]) << "window " << x.index;
            }
        }
    }
}

TEST(MotionMask, HostileWindowsAreClampedToThePicture)
{
    /* Far outside, sensitivity beyond both ends, zero size: all analysed
     * within the picture's buffers (AddressSanitizer watches). */
    MotionInput in(176, 144, false,
                   {{0, -2000000000, -2000000000, 2000000000, 2000000000, 1000, 4, 0},
                    {1, 5000, 5000, 5000, 5000, -40, 0, 0},
                    {2, 20000, 20000, 30000, 30000, 50, 0, 0}});
    // Every pixel moves from 10 to 200, so whatever a window covers has changed.
    std::vector<uint8_t> a = flat(in.w16(), in.h16(), 10), b = flat(in.w16(), in.h16(), 200);
    MDResult res[MD_WINDOW_COUNT];
    ASSERT_EQ(in.first_analysis(a, b, res), 0);
    EXPECT_EQ(res[0].level, 100) << "the whole picture changed; sensitivity taken as 100";
    // 176x144 needs no padding, so the whole-picture window counts all 25344 pixels.
    EXPECT_EQ(res[0].changed, in.w16() * in.h16());
    // Window 1 has no area and window 2 starts at twice the picture's size; both come out at level
    // 0.
    EXPECT_EQ(res[1].level, 0);
    EXPECT_EQ(res[2].level, 0);
}

/* FIFO readers held open for a test, as the outside readers do. */
struct Readers {
    cam_test::TempRoot root;
    std::vector<std::pair<std::string, int>> fds;
    // Each FIFO is made under the temporary root and opened read-only and non-blocking, which
    // POSIX lets succeed with no writer, so setting up never blocks.
    Readers()
    {
        for (const char *p : {"/tmp/md_data", "/tmp/event", "/tmp/icr_pipe", "/tmp/led_pipe",
                              "/tmp/iris_pipe", "/tmp/iris_pipe2"}) {
            mkfifo(root.path(p).c_str(), 0666);
            fds.emplace_back(p, open(root.path(p).c_str(), O_RDONLY | O_NONBLOCK));
        }
    }
    ~Readers()
    {
        for (auto &f : fds)
            close(f.second);
    }
    // Drains whatever is buffered: read returns 0 or -1 once the pipe is empty, ending the loop; a
    // path not opened here yields an empty string.
    std::string take(const char *p)
    {
        for (auto &f : fds)
            if (f.first == p) {
                std::string out;
                char buf[4096];
                ssize_t n;
                while ((n = read(f.second, buf, sizeof buf)) > 0)
                    out.append(buf, (size_t)n);
                return out;
            }
        return "";
    }
};

TEST(MotionReport, TextsOnThePipesFromTheTenthCapture)
{
    Readers r;
    /* Include M0 left, exclude M1 over the top rows, include M2 right. */
    MotionInput in(160, 128, false,
                   {{0, 0, 0, 5000, ALL, 50, 4, 0},
                    {1, 0, 0, ALL, 625, 50, 0, 1},
                    {2, 5000, 0, ALL, ALL, 50, 4, 0}});
    std::vector<uint8_t> a = flat(160, 128, 128), b = a;
    // M1 covers 625/10000 of 128 rows, the top 8, leaving M0 10240 - 640 = 9600 countable pixels;
    // the 1280 changed ones are 13.3 %, reported as l=13.
    for (int y = 16; y < 32; y++)
        for (int x = 0; x < 80; x++)
            b[(size_t)y * 160 + x] = 200; /* 1280 of M0's 10240 - 640 countable pixels */
    // Waiting past LUM_SAMPLE_MIN_MS makes a luminance sample due when the first analysis comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(LUM_SAMPLE_MIN_MS + 10));
    // Captures alternate b, a, b, ..., so the ninth is b and the tenth, a, differs from it in the
    // changed block.
    for (int i = 1; i < MD_WARMUP_CAPTURES; i++) {
        in.deliver(i % 2 ? b : a);
        md_report(in.va);
    }
    for (const char *p : {"/tmp/md_data", "/tmp/event", "/tmp/icr_pipe", "/tmp/iris_pipe2"})
        EXPECT_EQ(r.take(p), "") << p << " before the 10th capture";

    in.deliver(a); /* the 10th, after b */
    md_report(in.va);
    // Only the include windows M0 and M2 get lines; M0's level 13 exceeds its object size 4, so it
    // alone raises an event.
    EXPECT_EQ(r.take("/tmp/md_data"), "m=0,s=50,o=4,l=13,r=1\nm=2,s=50,o=4,l=0,r=0\n");
    EXPECT_EQ(r.take("/tmp/event"), "motion0Occur");
    // Flat 128 gives the same 5015 as the luminance test, and the one sample goes to every
    // luminance pipe and to the lum_value file.
    EXPECT_EQ(r.take("/tmp/icr_pipe"), "lum=5015");
    EXPECT_EQ(r.take("/tmp/led_pipe"), "lum=5015");
    EXPECT_EQ(r.take("/tmp/iris_pipe"), "(5015)");
    EXPECT_EQ(cam_test::read_file(r.root.path("/tmp/lum_value")), "lum=5015");
    long sec = 0, usec = -1;
    int lum = 0;
    EXPECT_EQ(sscanf(r.take("/tmp/iris_pipe2").c_str(), "(%ld:%ld:%d)", &sec, &usec, &lum), 3);
    EXPECT_GT(sec, 0);
    EXPECT_EQ(lum, 5015);

    /* The next frame at once: motion lines again, no second sample within
     * 100 ms. */
    in.deliver(a);
    md_report(in.va);
    // a after a changes nothing, so both windows report level 0 and no event follows.
    EXPECT_EQ(r.take("/tmp/md_data"), "m=0,s=50,o=4,l=0,r=0\nm=2,s=50,o=4,l=0,r=0\n");
    EXPECT_EQ(r.take("/tmp/event"), "");
    EXPECT_EQ(r.take("/tmp/icr_pipe"), "");
}

} // namespace
