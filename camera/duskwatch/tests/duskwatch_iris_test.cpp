// The automatic iris as tables: one reading in, zone, offset and drive out;
// the drive setter's memory; and the sensor query against a fake daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <cambase/base.h>
#include <cam_test/root.h>
#include <cam_test/util.h>
#include <camutil/camutil.h>
#include <duskwatch/duskwatch.h>
#include <nvram/nvram.h>

namespace
{

constexpr int NONE = -99; /* no drive expected */

// In each reading, -1 marks a value that is absent; a row whose gain or width is -1 yields no
// drive and leaves the offset unchanged.
struct Row {
    IrisReading s;
    int zone;   /* expected zone, ignored when ad1 is NONE */
    int offset; /* after the reading */
    int ad1;    /* expected closing drive, or NONE */
    const char *text;
};

// Every row is stepped against the same state, so the tables are sequences: each expected offset
// and drive depends on the rows before it. ad2 is fixed for a whole table, and a null text skips
// the text check.
void run_table(IrisState *st, const Row *rows, size_t n, int ad2)
{
    for (size_t i = 0; i < n; i++) {
        const Row &r = rows[i];
        IrisIo io;
        iris_step(st, &r.s, &io);
        // SCOPED_TRACE tags each failure with the row index, because rows have no names of their
        // own.
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(st->offset, r.offset);
        if (r.ad1 == NONE) {
            EXPECT_EQ(io.drive, IRIS_DRIVE_NONE);
        } else {
            EXPECT_EQ(io.drive, IRIS_DRIVE_SET);
            EXPECT_EQ(io.zone, r.zone);
            EXPECT_EQ(io.ad1, r.ad1);
            EXPECT_EQ(io.ad2, ad2);
        }
        if (r.text) {
            EXPECT_EQ(std::string(io.text), r.text);
        }
    }
}

} // namespace

// Worked example by the rule stated in the next test: for 0x01A0, the low 7 bits 0x20 give 32 / 32
// = 1, and bits 8 and 7 each double it, giving 4.
TEST(AutoIris, GainValueOfTheRawRegister)
{
    struct {
        int raw, g;
    } cases[] = {
        {0x0000, 0}, {0x001F, 0}, {0x0020, 1},   {0x007F, 3}, {0x00A0, 2},
        {0x01A0, 4}, {0x7020, 8}, {0x71FF, 127}, {0x0040, 2},
    };
    for (auto &c : cases)
        EXPECT_EQ(iris_gain_value(c.raw), c.g) << std::hex << c.raw;
}

// In these tables ad1 is base minus offset plus a zone term: close +2, hold 0, open -4. For
// example, offset -1 when closing gives 100 + 1 + 2 = 103, and offset 2 when opening gives 100 - 2
// - 4 = 94. The very first reading is only remembered.
TEST(AutoIris, GenericZonesByGainAndWidth)
{
    IrisState st;
    iris_init(&st, IRIS_GENERIC, 100, 255);
    /* (raw & 0x7F) / 32, doubled by each of the bits 8, 7, 14, 13 and 12 */
    const Row rows[] = {
        {{0x0060, 300, -1, -1}, 0, 0, NONE, "gain = 3, width = 300, offset=0, ad1_base=100\n"},
        {{0x0060, 300, -1, -1},
         IRIS_HOLD,
         0,
         100,
         "gain = 3, width = 300, offset=0, ad1_base=100\ndo stoping\n"},
        {{0x00A0, 300, -1, -1},
         IRIS_CLOSE,
         -1,
         103,
         "gain = 2, width = 300, offset=0, ad1_base=100\ndo closing\n"},
        {{0x0040, 300, -1, -1}, IRIS_CLOSE, -2, 104, nullptr},
        {{0x00D0, 300, -1, -1},
         IRIS_OPEN,
         -1,
         97,
         "gain = 5, width = 300, offset=-2, ad1_base=100\ndo opening\n"},
        {{0x00C0, 300, -1, -1}, IRIS_HOLD, -1, 101, nullptr},  /* g 4: hold */
        {{0x00A0, 300, -1, -1}, IRIS_CLOSE, -2, 104, nullptr}, /* g 2 falling: close */
        {{0x01C0, 300, -1, -1}, IRIS_OPEN, 0, 96, nullptr},    /* g 8 rising: +2 */
        {{0x00F0, 300, -1, -1}, IRIS_OPEN, 0, 96, nullptr},    /* g 7 falling: no step */
        {{0x0020, 125, -1, -1},
         IRIS_HOLD,
         0,
         100,
         "gain = 1, width = 125, offset=0, ad1_base=100\ndo stoping\n"},
        {{0x0020, 100, -1, -1}, IRIS_CLOSE, -1, 103, nullptr}, /* width falling: close */
        {{0x0020, 110, -1, -1}, IRIS_CLOSE, -1, 103, nullptr}, /* width rising: no step */
        {{0x0020, 150, -1, -1}, IRIS_OPEN, 0, 96, nullptr},
        {{0x0020, 200, -1, -1}, IRIS_OPEN, 2, 94, nullptr},
        {{0x0020, 170, -1, -1}, IRIS_OPEN, 2, 94, nullptr}, /* falling: no step */
        {{-1, 170, -1, -1}, 0, 2, NONE, ""},                /* no gain: skipped */
        {{0x0020, -1, -1, -1}, 0, 2, NONE, ""},
    };
    run_table(&st, rows, sizeof rows / sizeof rows[0], 255);
}

// A steady reading counts as moving in the zone's direction, so the step is taken. The first width
// after a gain-only reading is compared with itself.
TEST(AutoIris, GenericFirstWidthIsItsOwnPrevious)
{
    IrisState st;
    iris_init(&st, IRIS_GENERIC, 100, 255);
    const Row rows[] = {
        {{0x0060, 0, -1, -1}, 0, 0, NONE, nullptr},
        {{0x0020, 20, -1, -1}, IRIS_CLOSE, -1, 103, nullptr}, /* steady: the step is taken */
        {{0x0060, 20, -1, -1}, IRIS_HOLD, -1, 101, nullptr},  /* gain again: width forgotten */
        {{0x0020, 200, -1, -1}, IRIS_OPEN, 1, 95, nullptr},   /* first width again: steady */
    };
    run_table(&st, rows, sizeof rows / sizeof rows[0], 255);
}

TEST(AutoIris, OffsetStaysWithinTen)
{
    IrisState st;
    iris_init(&st, IRIS_GENERIC, 20, 255);
    IrisIo io;
    IrisReading bright = {0x0040, 0, -1, -1}, dark = {0x01E0, 0, -1, -1};
    for (int i = 0; i < 30; i++)
        iris_step(&st, &bright, &io);
    // Thirty steps are more than enough to reach the limit, so this checks the clamp to [-10, 10]:
    // 20 + 10 + 2 = 32 when closing, and 20 - 10 - 4 = 6 when opening.
    EXPECT_EQ(st.offset, -10);
    EXPECT_EQ(io.ad1, 20 + 12);
    for (int i = 0; i < 30; i++)
        iris_step(&st, &dark, &io);
    EXPECT_EQ(st.offset, 10);
    EXPECT_EQ(io.ad1, 20 - 14);
    /* A low base cannot drive the tool below 0. */
    iris_init(&st, IRIS_GENERIC, 5, 255);
    for (int i = 0; i < 30; i++)
        iris_step(&st, &dark, &io);
    // With a base of 5 and an offset of 10, 5 - 10 - 4 = -9, which is clamped to 0.
    EXPECT_EQ(io.ad1, 0);
}

TEST(AutoIris, Ov2715ByShutterWidth)
{
    IrisState st;
    iris_init(&st, IRIS_OV2715, 100, 200);
    // The zone term's size depends on the width band: 3999 closes with +2 (100 + 1 + 2 = 103),
    // 4000 with +1 (102); 10000 opens with -1 (100), 30000 with -2 (97).
    const Row rows[] = {
        {{0, 8000, -1, -1}, IRIS_HOLD, 0, 100, "do stoping\n"}, /* first: steady */
        {{0, 3999, -1, -1}, IRIS_CLOSE, -1, 103, "do closing\n"},
        {{0, 4000, -1, -1}, IRIS_CLOSE, -1, 102, "do closing\n"}, /* rising: no step */
        {{0, 6999, -1, -1}, IRIS_CLOSE, -1, 102, nullptr},
        {{0, 5000, -1, -1}, IRIS_CLOSE, -2, 103, nullptr},
        {{0, 10000, -1, -1}, IRIS_OPEN, -1, 100, "do opening 100\n"},
        {{0, 30000, -1, -1}, IRIS_OPEN, 1, 97, "do opening 97\n"},
        {{0, 29999, -1, -1}, IRIS_OPEN, 1, 98, nullptr}, /* falling: no step */
        {{0, 9999, -1, -1}, IRIS_HOLD, 1, 99, nullptr},
        {{-1, 9999, -1, -1}, 0, 1, NONE, ""},
    };
    run_table(&st, rows, sizeof rows / sizeof rows[0], 200);
}

TEST(AutoIris, Ov9710ByExposure)
{
    IrisState st;
    iris_init(&st, IRIS_OV9710, 153, 130);
    // The exposure is split into its low byte and the bits above it, e.g. 344 = 0x158 gives 0x58
    // and 1, and the reading is rebuilt from those two parts.
    auto e = [](int gain, int exposure) {
        return IrisReading{gain, -1, exposure & 0xFF, exposure >> 8};
    };
    // On this sensor the close term is +4: offset 6 gives 153 - 6 + 4 = 151.
    const Row rows[] = {
        {e(0x10, 344), 0, 0, NONE, ""},        /* first exposure: remembered */
        {e(0x10, 344), IRIS_HOLD, 0, 153, ""}, /* exactly 344 holds */
        {e(0x10, 345), IRIS_OPEN, 2, 147, ""}, /* rising: +2 */
        {e(0x10, 345), IRIS_OPEN, 4, 145, ""}, /* steady: +2 */
        {e(0x10, 400), IRIS_OPEN, 6, 143, ""},
        {e(0x10, 380), IRIS_OPEN, 6, 143, ""},  /* falling: no step */
        {e(0x10, 517), IRIS_OPEN, 7, 142, ""},  /* 517 and more: +1 */
        {e(0x10, 343), IRIS_CLOSE, 6, 151, ""}, /* falling: -1 */
        {e(0x10, 172), IRIS_CLOSE, 5, 152, ""},
        {e(0x10, 200), IRIS_CLOSE, 5, 152, ""}, /* rising: no step */
        {e(0x10, -1), 0, 5, NONE, ""},
    };
    run_table(&st, rows, sizeof rows / sizeof rows[0], 130);

    /* A gain above 126 opens the lens fully every second, whatever the exposure. */
    for (int i = 0; i < 3; i++) {
        IrisReading s = e(127, 600 + i);
        IrisIo io;
        iris_step(&st, &s, &io);
        EXPECT_EQ(io.drive, IRIS_DRIVE_DIRECT);
        EXPECT_EQ(io.ad1, 0);
        EXPECT_EQ(io.ad2, 255);
        EXPECT_EQ(st.offset, 5);
    }
    /* The exposure seen there counts as the previous one. */
    IrisReading s = e(0x10, 601);
    IrisIo io;
    iris_step(&st, &s, &io);
    // The exposure 602 from the last direct step was remembered, so 601 counts as falling in the
    // open zone and takes no step.
    EXPECT_EQ(st.offset, 5) << "601 after 602 is falling";

    /* The drive stays within the tool's range. */
    iris_init(&st, IRIS_OV9710, 2, 130);
    s = e(0x10, 600);
    iris_step(&st, &s, &io);
    iris_step(&st, &s, &io);
    EXPECT_EQ(io.ad1, 0);
    iris_init(&st, IRIS_OV9710, 253, 130);
    s = e(0x10, 100);
    iris_step(&st, &s, &io);
    iris_step(&st, &s, &io);
    EXPECT_EQ(io.ad1, 255);
}

TEST(AutoIris, DriveSetterRemembersEveryDrive)
{
    IrisState st;
    iris_init(&st, IRIS_OV9710, 153, 130);
    char cmd[32];
    // A return of 1 means the formatted "iris ad1 ad2" command is to run; 0 means the pair is the
    // same as the last one run.
    EXPECT_EQ(iris_drive(&st, 0, 255, 1, cmd, sizeof cmd), 1);
    EXPECT_STREQ(cmd, "iris 0 255");
    EXPECT_EQ(iris_drive(&st, 148, 130, 0, cmd, sizeof cmd), 1);
    EXPECT_STREQ(cmd, "iris 148 130");
    EXPECT_EQ(iris_drive(&st, 148, 130, 0, cmd, sizeof cmd), 0) << "unchanged pair";
    EXPECT_EQ(iris_drive(&st, 0, 255, 1, cmd, sizeof cmd), 1) << "a direct drive always runs";
    EXPECT_EQ(iris_drive(&st, 0, 255, 1, cmd, sizeof cmd), 1);
    // A direct drive updates the remembered pair, so the earlier pair counts as changed again and
    // runs.
    EXPECT_EQ(iris_drive(&st, 148, 130, 0, cmd, sizeof cmd), 1)
        << "back to the earlier pair after a direct drive";
}

TEST(AutoIris, BaseFromTheCalibration)
{
    cam_test::TempRoot root;
    struct {
        const char *ad1, *ad2;
        int b1, b2;
    } cases[] = {
        {"90", "200", 90, 200},  {"90", "0", 20, 255},    {"", "200", 20, 255},
        {"abc", "200", 20, 255}, {"300", "200", 20, 255}, {"-4", "200", 20, 255},
    };
    for (auto &c : cases) {
        nvram_set_no_modify_flag("Iris.ad1", c.ad1);
        nvram_set_no_modify_flag("Iris.ad2", c.ad2);
        int b1 = 0, b2 = 0;
        iris_read_base(&b1, &b2);
        EXPECT_EQ(b1, c.b1) << c.ad1 << " " << c.ad2;
        EXPECT_EQ(b2, c.b2) << c.ad1 << " " << c.ad2;
    }
    nvram_close();
    EXPECT_EQ(iris_variant_for("ov9710"), IRIS_OV9710);
    EXPECT_EQ(iris_variant_for("ov2715"), IRIS_OV2715);
    EXPECT_EQ(iris_variant_for("mt9m131"), IRIS_GENERIC);
    EXPECT_EQ(iris_variant_for("sony_its"), -1);
    EXPECT_EQ(iris_variant_for("SONY_ITS"), IRIS_GENERIC) << "compared with case";
}

namespace
{

/* A stand-in for the sensor daemon: answers each GET on the pipe with the
 * reply the test chose (or none). */
class FakeDaemon
{
  public:
    explicit FakeDaemon(const cam_test::TempRoot &root)
    {
        mkfifo(root.path("/tmp/sensor_pipe").c_str(), 0777);
        fd_ = open(root.path("/tmp/sensor_pipe").c_str(), O_RDONLY | O_NONBLOCK);
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ is set and the thread joined before fd_ is closed, so that serve() never polls or
    // reads a closed descriptor.
    ~FakeDaemon()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    // The test thread swaps reply at any time while serve() reads it; a null reply means the
    // request is counted but not answered.
    std::atomic<const char *> reply{nullptr};
    std::atomic<int> requests{0};

  private:
    void serve()
    {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            // The 20 ms poll timeout bounds how long serve() takes to notice stop_.
            if (poll(&p, 1, 20) <= 0)
                continue;
            char buf[256];
            if (read(fd_, buf, sizeof buf) <= 0)
                continue;
            requests++;
            if (const char *r = reply.load())
                send_file_msg("/tmp/sensor_status", r);
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

TEST(AutoIris, SensorQueryTakesOnlyAFreshReplyNamedForIt)
{
    cam_test::TempRoot root;
    FakeDaemon daemon(root);
    int v = -1;

    daemon.reply = "analog_gain 0x1f";
    EXPECT_EQ(iris_query("analog_gain", &v), 0);
    EXPECT_EQ(v, 0x1f);

    daemon.reply = "shutter_width 0x4e20";
    EXPECT_EQ(iris_query("shutter_width", &v), 0);
    // The reply's hex value 0x4e20 is parsed to 20000.
    EXPECT_EQ(v, 20000);

    /* Another client's answer is not ours, nor is the reply of before. */
    daemon.reply = "aecl 0x10";
    v = -1;
    EXPECT_EQ(iris_query("aech", &v), -1);
    EXPECT_EQ(v, -1);
    daemon.reply = nullptr;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(iris_query("aecl", &v), -1) << "the file still holds an older aecl reply";
    // The query must wait at least a second before giving up, even though the status file still
    // holds an older reply with the same name.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000));

    for (const char *bad :
         {"analog_gain", "analog_gain xyz", "analog_gainx 0x10", "analog_gain -1"}) {
        daemon.reply = bad;
        EXPECT_EQ(iris_query("analog_gain", &v), -1) << bad;
    }
    // The test sends 2 good queries, 2 rejected ones and 4 malformed ones, at least 8 in all;
    // reading fewer would mean some queries never reached the pipe.
    EXPECT_GE(daemon.requests.load(), 8);
}

TEST(AutoIris, SensorQueryWithoutDaemonFails)
{
    cam_test::TempRoot root;
    int v = -1;
    // With no daemon, the root has no sensor FIFO for the query to write to, and the query must
    // still return -1.
    EXPECT_EQ(iris_query("analog_gain", &v), -1);
}
