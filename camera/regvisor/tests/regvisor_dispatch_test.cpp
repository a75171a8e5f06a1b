// The sensor pipe protocol inside one process: a recording fake sensor for
// the command families, the simulated bus for the register commands and the
// real pipe for the read rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <cam_test/root.h>
#include <devsim/devsim_i2c.h>
#include <regvisor/i2c_access.h>
#include <cambase/fifo.h>
#include <nvram/nvram.h>
#include <regvisor/regvisor.h>

namespace
{

// Log of every fake call as formatted text, in call order; run() and SetUp clear it, so each check
// sees only the calls of the command just run.
std::vector<std::string> calls;
// One slot per register, indexed by the low eight bits of the register number; SetUp fills slot i
// with i, so an untouched register reads back its own number, e.g. 0x3b gives 59.
int fake_regs[256];
// When set, f_read and f_write still log the call but fail: f_read stores -1, and both raise
// i2c_failed_transfers and return -1.
bool fake_bus_fails = false;

// Formats up to two ints into a 128-byte buffer, so longer text is cut by snprintf; formats
// without conversions ignore a and b.
void rec(const char *fmt, int a = 0, int b = 0)
{
    char buf[128];
    snprintf(buf, sizeof buf, fmt, a, b);
    calls.push_back(buf);
}

int f_open()
{
    rec("open");
    return 0;
}
int f_close()
{
    rec("close");
    return 0;
}
int f_read(int reg, int *v)
{
    // With %#x a zero register is printed as plain "0", not "0x0", which is why a read of 0x00 is
    // expected as "read 0".
    rec("read %#x", reg);
    if (fake_bus_fails) {
        *v = -1;
        // Raising the failure counter is what sets a bus failure apart from a bare -1: quiet_get
        // also returns -1 and is expected to answer a value, while a failing level read is
        // expected to answer "error".
        i2c_failed_transfers++;
        return -1;
    }
    *v = fake_regs[reg & 0xFF];
    return 0;
}
int f_write(int reg, int v)
{
    rec("write %#x=%d", reg, v);
    if (fake_bus_fails) {
        i2c_failed_transfers++;
        return -1;
    }
    // Only the register index is masked; the value is stored whole.
    fake_regs[reg & 0xFF] = v;
    return 0;
}
int b_set(int v)
{
    rec("brightness set %d", v);
    return 0;
}
int b_get(int *v)
{
    rec("brightness get");
    *v = 50;
    return 0;
}
int b_inc()
{
    rec("brightness inc");
    return 0;
}
int b_dec()
{
    rec("brightness dec");
    return 0;
}
int quiet_get(int *)
{
    rec("quiet get"); /* stores nothing */
    // Neither stores a value nor raises the failure counter, so its reply is expected as -1
    // printed in hex, 0xffffffff.
    return -1;
}
// Records the seven arguments in order, so a SET line with seven fields can be checked to map them
// positionally.
int mask_set7(int a, int b, int c, int d, int e, int f, int g)
{
    char buf[128];
    snprintf(buf, sizeof buf, "mask %d %d %d %d %d %d %d", a, b, c, d, e, f, g);
    calls.push_back(buf);
    return 0;
}

int level_get(int *v) /* a register of the device as it is */
{
    // Goes through f_read on register 0x20, so fake_bus_fails reaches a named operation; with
    // fresh registers it yields 0x20.
    return f_read(0x20, v);
}

// Named operations, each offering only some of set, get, inc, dec and set7; a null slot is a
// command family the dispatcher is expected to refuse for that name. The table ends with an
// all-null entry.
const SensorOp fake_ops[] = {
    {.name = "brightness", .set = b_set, .get = b_get, .inc = b_inc, .dec = b_dec, .set7 = nullptr},
    {.name = "level",
     .set = nullptr,
     .get = level_get,
     .inc = nullptr,
     .dec = nullptr,
     .set7 = nullptr},
    {.name = "quiet",
     .set = nullptr,
     .get = quiet_get,
     .inc = nullptr,
     .dec = nullptr,
     .set7 = nullptr},
    {.name = "mask",
     .set = nullptr,
     .get = nullptr,
     .inc = nullptr,
     .dec = nullptr,
     .set7 = mask_set7},
    {},
};

/* Electronic PTZ over a window position 0..100 in x. */
int pos_x = 50, pos_y = 20;
int pan_by(const char *arg, int sign)
{
    // The logged number is the argument, or -1 when there is none, while the move below uses 1 in
    // that case.
    rec(sign > 0 ? "right %d" : "left %d", arg ? atoi(arg) : -1);
    pos_x += sign * (arg ? atoi(arg) : 1);
    // Clamps to 0..100: from 95, right 15 gives 110 and is cut to 100.
    pos_x = pos_x < 0 ? 0 : pos_x > 100 ? 100 : pos_x;
    return 0;
}
int e_left(const char *arg)
{
    return pan_by(arg, -1);
}
int e_right(const char *arg)
{
    return pan_by(arg, 1);
}
int e_home(const char *arg)
{
    // An absent argument is logged as "(none)", so "EPTZ:home" with no value can be told from an
    // empty one.
    calls.push_back(std::string("home ") + (arg ? arg : "(none)"));
    return 0;
}
int e_pos_get(char *text, size_t cap)
{
    // Writes "XxY" into the caller's buffer, bounded by cap; after "left:7" from 50 this is
    // "43x20".
    snprintf(text, cap, "%dx%d", pos_x, pos_y);
    return 0;
}
int e_pos_set(const char *arg)
{
    calls.push_back(std::string("position ") + arg);
    return 0;
}
// Only "position" has a get, so it alone can answer a GET line.
const EptzOp fake_eptz[] = {
    {.name = "home", .action = e_home, .get = nullptr, .inc = nullptr, .dec = nullptr},
    {.name = "left", .action = e_left, .get = nullptr, .inc = nullptr, .dec = nullptr},
    {.name = "right", .action = e_right, .get = nullptr, .inc = nullptr, .dec = nullptr},
    {.name = "position", .action = e_pos_set, .get = e_pos_get, .inc = nullptr, .dec = nullptr},
    {},
};

// fake has no EPTZ table, so EPTZ lines sent through run() are expected to open and close the
// sensor and do nothing in between; fake_ptz adds the table.
const SensorDesc fake = {"fake", nullptr, f_open, f_read, f_write, f_close, fake_ops, nullptr};
const SensorDesc fake_ptz = {"fakeptz", nullptr, f_open,   f_read,
                             f_write,   f_close, fake_ops, fake_eptz};

class Dispatch : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // All fake state is global and outlives a test, so each test starts from a clean log, a
        // working bus and identity registers.
        calls.clear();
        fake_bus_fails = false;
        for (int i = 0; i < 256; i++)
            fake_regs[i] = i;
        // Opening the read end with O_NONBLOCK succeeds without a writer and keeps a reader on the
        // FIFO, so replies written there stay buffered until i2c_msg() reads them.
        fifo_make(I2C_MSG_PIPE);
        i2c_reader = open(root.path(I2C_MSG_PIPE).c_str(), O_RDONLY | O_NONBLOCK);
    }
    void TearDown() override
    {
        close(i2c_reader);
        // Clears the dispatcher's own state, such as the repeat check and a running autopan,
        // before the next test.
        regvisor_reset();
        nvram_close();
    }
    std::string i2c_msg()
    {
        char buf[4096];
        // A single non-blocking read: with nothing waiting it returns -1 and the helper gives "",
        // and each call consumes what it reads, so a later check sees only later replies.
        ssize_t n = read(i2c_reader, buf, sizeof buf);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }
    std::string file(const char *p) { return cam_test::read_file(root.path(p)); }
    // Clears the log first and always uses fake, the descriptor without EPTZ operations.
    void run(const char *line)
    {
        calls.clear();
        regvisor_exec_line(&fake, line);
    }
    std::vector<std::string> inner() /* calls between open and close */
    {
        // Every command that gets past parsing is expected to open and close the sensor exactly
        // once around its work.
        EXPECT_GE(calls.size(), 2u);
        EXPECT_EQ(calls.front(), "open");
        EXPECT_EQ(calls.back(), "close");
        return std::vector<std::string>(calls.begin() + 1, calls.end() - 1);
    }

    cam_test::TempRoot root;
    int i2c_reader = -1;
};

using V = std::vector<std::string>;

} // namespace

TEST_F(Dispatch, OperationCommandFamilies)
{
    // Each line is paired with the calls expected between open and close. Values are read as
    // decimal, so "0x10" stops at the x and gives 0. Family and operation names match in any case,
    // mask needs exactly seven values, quiet has no set, and an unknown family or operation does
    // nothing.
    struct Case {
        const char *line;
        V calls;
    } cases[] = {
        {"SENSOR:brightness:SET:40", {"brightness set 40"}},
        {"sensor:Brightness:set:-3", {"brightness set -3"}},
        {"SENSOR:brightness:SET:0x10", {"brightness set 0"}},
        {"SENSOR:brightness:SET", {}},
        {"SENSOR:brightness:INC", {"brightness inc"}},
        {"SENSOR:brightness:DEC", {"brightness dec"}},
        {"SENSOR:brightness", {}},
        {"SENSOR:brightness:FROB", {}},
        {"SENSOR:hue:SET:5", {}},
        {"SENSOR:mask:SET:1:1:0:100:0:100:50", {"mask 1 1 0 100 0 100 50"}},
        {"SENSOR:mask:SET:1:1:0:100:0:100", {}},
        {"SENSOR:mask:SET:5", {}},
        {"SENSOR:quiet:SET:5", {}},
        {"EPTZ:left:5", {}},
        {"OTHER:brightness:SET:1", {}},
    };
    for (auto &c : cases) {
        run(c.line);
        EXPECT_EQ(inner(), c.calls) << c.line;
    }
    // An empty line or one without a first field is refused before the sensor is opened, so even
    // open and close are absent.
    run("");
    EXPECT_TRUE(calls.empty()) << "an empty line is no command";
    run(":brightness:SET:1");
    EXPECT_TRUE(calls.empty()) << "no first field";
}

TEST_F(Dispatch, GetAnswersInSensorStatusWithTheNameAsSent)
{
    // The reply keeps the name as sent, "BRIGHTNESS", with b_get's 50 in hex.
    run("SENSOR:BRIGHTNESS:get");
    EXPECT_EQ(file(SENSOR_STATUS_FILE), "BRIGHTNESS 0x32");
    run("SENSOR:quiet:GET");
    EXPECT_EQ(file(SENSOR_STATUS_FILE), "quiet 0xffffffff")
        << "a get that stores nothing answers -1";
    /* One that could not read the device answers error, never a value. */
    run("SENSOR:level:GET");
    EXPECT_EQ(file(SENSOR_STATUS_FILE), "level 0x20");
    // The failing read sets the failure counter, so the reply switches from the value to "error".
    fake_bus_fails = true;
    run("SENSOR:level:GET");
    EXPECT_EQ(file(SENSOR_STATUS_FILE), "level error");
    fake_bus_fails = false;
    // Removes the previous reply so it can be seen that mask, having no get, writes none.
    unlink(root.path(SENSOR_STATUS_FILE).c_str());
    run("SENSOR:mask:GET");
    EXPECT_EQ(file(SENSOR_STATUS_FILE), "") << "no get, no reply";
}

TEST_F(Dispatch, RegisterCommands)
{
    run("SENSOR:0x3b:GET");
    EXPECT_EQ(inner(), V{"read 0x3b"});
    // The identity fill makes the reply predictable: register 0x3b holds 0x3b, printed in hex and
    // as decimal 59.
    EXPECT_EQ(i2c_msg(), "read [0x3b]=0x3b(59)\n");

    run("SENSOR:0x12:SET:0x10");
    EXPECT_EQ(inner(), V{"write 0x12=0"}) << "the value is decimal";
    // A write reply has no space before the bracket and prints two hex digits, unlike the read
    // reply.
    EXPECT_EQ(i2c_msg(), "write[0x12]=0x00(0)\n");
    // "0X" and a lowercase "set" are accepted; 200 becomes 0xc8.
    run("SENSOR:0X12:set:200");
    EXPECT_EQ(i2c_msg(), "write[0x12]=0xc8(200)\n");
    run("SENSOR:0x12:SET");
    EXPECT_EQ(inner(), V{});

    run("SENSOR:0x10-0x12:GET");
    // The range is inclusive and reads the device afresh, so 0x12 shows the 200 written above.
    EXPECT_EQ(file(SENSOR_REG_STATUS_FILE), "[0x10]=0x10(16)\n[0x11]=0x11(17)\n[0x12]=0xc8(200)\n");
    run("SENSOR:0x10-0x0f:GET");
    EXPECT_EQ(file(SENSOR_REG_STATUS_FILE), "");
    run("SENSOR:0x1-0x2-0x3:GET");
    EXPECT_EQ(inner(), V{});
    run("SENSOR:0x0000000000000010:GET");
    EXPECT_EQ(inner(), V{}) << "16 characters are refused";
    run("SENSOR:0x0000000000010:GET");
    EXPECT_EQ(inner(), V{"read 0x10"}) << "15 are fine";
    // Drains the accepted read's reply so the failure checks below see only their own.
    i2c_msg();

    fake_bus_fails = true;
    run("SENSOR:0x00:GET");
    // With the bus failing, a single read answers "error", a range lists -1 for each register, and
    // a write is still attempted but reported as "error".
    EXPECT_EQ(i2c_msg(), "error\n");
    run("SENSOR:0x01-0x02:GET");
    EXPECT_EQ(file(SENSOR_REG_STATUS_FILE), "[0x01]=0xffffffff(-1)\n[0x02]=0xffffffff(-1)\n");
    /* A write the device did not take is no success either. */
    run("SENSOR:0x12:SET:7");
    EXPECT_EQ(inner(), V{"write 0x12=7"});
    EXPECT_EQ(i2c_msg(), "error\n");
}

/* The bus takes register numbers modulo 256: a larger one would touch
 * another register, and a value wider than the register would be cut. Both
 * are refused without touching the bus, a single-register command answering
 * "error". */
TEST_F(Dispatch, OutOfRangeRegistersAndValuesAreRefused)
{
    // The fake has 8-bit registers: a register above 0xff or a value outside 0..255 is refused
    // before the bus is touched, while 0xff and 255 are accepted at the edge.
    struct Case {
        const char *line;
        V calls;
        const char *reply;
    } cases[] = {
        {"SENSOR:0x10a:GET", {}, "error\n"},
        {"SENSOR:0x10d:SET:66", {}, "error\n"},
        {"SENSOR:0x0d:SET:256", {}, "error\n"},
        {"SENSOR:0x0d:SET:-1", {}, "error\n"},
        {"SENSOR:0xffffffffff:GET", {}, "error\n"},
        {"SENSOR:0xff:SET:255", {"write 0xff=255"}, "write[0xff]=0xff(255)\n"},
        {"SENSOR:0x00:GET", {"read 0"}, "read [0x00]=0x00(0)\n"},
    };
    for (auto &c : cases) {
        run(c.line);
        EXPECT_EQ(inner(), c.calls) << c.line;
        EXPECT_EQ(i2c_msg(), c.reply) << c.line;
    }
    for (const char *range : {"SENSOR:0xfe-0x1ff:GET", "SENSOR:0x100-0x101:GET"}) {
        // Stale text is written first, so the empty file expected afterwards shows the status file
        // is truncated even when the range is refused.
        cam_test::write_file(root.path(SENSOR_REG_STATUS_FILE), "stale\n");
        run(range);
        EXPECT_EQ(inner(), V{}) << range;
        EXPECT_EQ(file(SENSOR_REG_STATUS_FILE), "") << range;
    }

    /* A sensor with 16-bit registers takes values up to 0xffff. */
    ASSERT_EQ(i2c_sim_init(0, 0x90, "word16"), 0);
    const SensorDesc wide = {"wide",        nullptr,        i2c_bind_open, mt_0x90_read,
                             mt_0x90_write, i2c_bind_close, fake_ops,      nullptr};
    calls.clear();
    regvisor_exec_line(&wide, "SENSOR:0x10:SET:65535");
    EXPECT_EQ(i2c_msg(), "write[0x10]=0xffff(65535)\n");
    regvisor_exec_line(&wide, "SENSOR:0x10:SET:65536");
    EXPECT_EQ(i2c_msg(), "error\n");
}

TEST_F(Dispatch, InitAndDefaultReportReadiness)
{
    // The key is preset to "Check" so each command's answer shows as a change: OK with a working
    // bus, Fail when it fails; "init" without SET and DEFAULT also report.
    nvram_set_no_modify_flag(SENSOR_READY_KEY, "Check");
    run("SENSOR:INIT:SET");
    EXPECT_EQ(std::string(nvram_safe_get(SENSOR_READY_KEY)), "OK");
    fake_bus_fails = true;
    run("SENSOR:init");
    EXPECT_EQ(std::string(nvram_safe_get(SENSOR_READY_KEY)), "Fail");
    fake_bus_fails = false;
    run("SENSOR:DEFAULT:SET");
    EXPECT_EQ(std::string(nvram_safe_get(SENSOR_READY_KEY)), "OK");
}

TEST_F(Dispatch, OneReadSkipsRepeatedLinesAndDropsTheFragment)
{
    // A line equal to the one just before it (ignoring case and \r) is skipped. 50 after 51 runs
    // again because only the previous line is compared, the second blank line is skipped as a
    // repeat of the first, and the trailing 52 has no newline, so it is a dropped fragment.
    const char text[] =
        "SENSOR:brightness:SET:50\nsensor:BRIGHTNESS:set:50\r\nSENSOR:brightness:SET:51\n"
        "\n\nSENSOR:brightness:SET:50\nSENSOR:brightness:SET:52";
    calls.clear();
    testing::internal::CaptureStdout();
    regvisor_exec_text(&fake, text, sizeof text - 1);
    std::string out = testing::internal::GetCapturedStdout();
    V sets;
    for (auto &c : calls)
        if (c.rfind("brightness", 0) == 0)
            sets.push_back(c);
    EXPECT_EQ(sets, (V{"brightness set 50", "brightness set 51", "brightness set 50"}));
    EXPECT_NE(out.find("Skip command sensor:BRIGHTNESS:set:50\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Skip command \n"), std::string::npos) << "empty lines count as lines";

    calls.clear();
    // 25 is the line's length including the newline; the repeat check does not carry from one call
    // to the next.
    regvisor_exec_text(&fake, "SENSOR:brightness:SET:50\n", 25);
    regvisor_exec_text(&fake, "SENSOR:brightness:SET:50\n", 25);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "brightness set 50"), 2)
        << "separate reads both run";
}

TEST_F(Dispatch, EptzDispatcherAndAutopan)
{
    pos_x = 50;
    calls.clear();
    // Every EPTZ line opens and closes the sensor, even an unknown operation, a SET without a
    // value, or a stop with nothing running.
    regvisor_exec_line(&fake_ptz, "EPTZ:home");
    regvisor_exec_line(&fake_ptz, "EPTZ:left:7");
    regvisor_exec_line(&fake_ptz, "EPTZ:position:SET:10x20");
    regvisor_exec_line(&fake_ptz, "EPTZ:position:SET");
    regvisor_exec_line(&fake_ptz, "EPTZ:zoom_in");
    regvisor_exec_line(&fake_ptz, "EPTZ:stop");
    V want = {"open",  "home (none)", "close", "open", "left 7", "close", "open", "position 10x20",
              "close", "open",        "close", "open", "close",  "open",  "close"};
    EXPECT_EQ(calls, want);
    regvisor_exec_line(&fake_ptz, "EPTZ:position:GET");
    EXPECT_EQ(file(SENSOR_RESPONSE_FILE), "43x20");

    /* Autopan: a 500 ms timer walking right until the position stops
     * changing, then left. */
    static timeval now;
    // static so the capture-less lambdas below, which must convert to plain function pointers, can
    // reach it; the fake select advances this clock by its whole timeout, so each pass fires the
    // next timer at once.
    now = {100, 0};
    event_loop_set_clock([](timeval *tv) { *tv = now; });
    event_loop_set_select([](int, fd_set *, fd_set *, fd_set *, timeval *to) {
        if (to)
            time_add_ms(&now, to->tv_sec * 1000 + to->tv_usec / 1000);
        return 0;
    });
    pos_x = 80;
    // The second autopan, sent while one runs, is expected to leave the step of 15 in force, as
    // the moves below show.
    regvisor_exec_line(&fake_ptz, "EPTZ:autopan:15");
    regvisor_exec_line(&fake_ptz, "EPTZ:autopan:99");
    EXPECT_TRUE(regvisor_autopan_running());
    calls.clear();
    for (int i = 0; i < 4; i++)
        event_loop_run(1);
    V moves;
    for (auto &c : calls)
        if (c != "open" && c != "close")
            moves.push_back(c);
    /* 80 -> 95 -> 100 -> 100 (no change: turn) -> 85. */
    EXPECT_EQ(moves, (V{"right 15", "right 15", "right 15", "left 15"}));
    // After the turn one step left: 100 - 15 = 85.
    EXPECT_EQ(pos_x, 85);
    regvisor_exec_line(&fake_ptz, "EPTZ:stop");
    EXPECT_FALSE(regvisor_autopan_running());
    regvisor_exec_line(&fake_ptz, "EPTZ:stop"); /* nothing runs: nothing happens */
    // Restores the real clock and select so later tests run in real time.
    event_loop_set_clock(nullptr);
    event_loop_set_select(nullptr);
}

namespace
{

class PipeReading : public Dispatch
{
  protected:
    void SetUp() override
    {
        Dispatch::SetUp();
        // The sensor name is set before the pipe is opened so the matching sensor is chosen; the
        // simulated device at 0x42 is where the tests read registers back.
        nvram_set_no_modify_flag("Properties.ImageSource.Sensor", "ov7725");
        ASSERT_EQ(i2c_sim_init(0, 0x42, "plain8"), 0);
        regvisor_open_pipe();
        // A non-blocking write open only succeeds while a reader holds the FIFO, so the assertion
        // also shows that regvisor_open_pipe created and opened it.
        writer = open(root.path(SENSOR_PIPE).c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(writer, 0);
        /* Keeps every pass short when the pipe has nothing more. */
        tick = event_add_timer(
            10, 0, [](EventInfo *, void *) {}, nullptr);
    }
    void TearDown() override
    {
        event_remove(tick);
        close(writer);
        Dispatch::TearDown();
    }
    void send(const std::string &text)
    {
        ASSERT_EQ(write(writer, text.data(), text.size()), (ssize_t)text.size());
    }
    unsigned reg(unsigned r)
    {
        // Stays 0 if the simulated read fails, which is what an unwritten register is expected to
        // show.
        unsigned v = 0;
        i2c_sim_get(0, 0x42, r, &v);
        return v;
    }
    int writer = -1;
    EventNode *tick = nullptr;
};

} // namespace

TEST_F(PipeReading, LinesCutByAFullReadAreCarriedNotLost)
{
    /* 100 lines of 16 to 17 bytes: the first read stops inside a line. */
    std::string text;
    for (int r = 0; r < 100; r++) {
        char line[64];
        // Values r + 100 run from 100 to 199, so each fits an 8-bit register and differs from
        // every other register's.
        snprintf(line, sizeof line, "SENSOR:0x%02x:SET:%d\n", r, r + 100);
        text += line;
    }
    // More than one read's worth, so at least one line is split between reads and must be carried
    // over.
    ASSERT_GT(text.size(), 1023u);
    send(text);
    testing::internal::CaptureStdout();
    // Several passes, so the carried remainder and the rest of the pipe are read.
    for (int i = 0; i < 4; i++)
        event_loop_run(1);
    testing::internal::GetCapturedStdout();
    for (unsigned r = 0; r < 100; r++)
        ASSERT_EQ(reg(r), r + 100) << "register " << r;
}

TEST_F(PipeReading, ShortReadDropsItsFragmentAndOverlongLinesAreDiscarded)
{
    // The first read ends without a newline; that fragment is dropped, and the "\n" that starts
    // the next send becomes an empty line of its own.
    send("SENSOR:0x01:SET:7\nSENSOR:0x02:SET:8");
    testing::internal::CaptureStdout();
    event_loop_run(1);
    send("\nSENSOR:0x03:SET:9\n");
    event_loop_run(1);
    EXPECT_EQ(reg(1), 7u);
    EXPECT_EQ(reg(2), 0u) << "the fragment of a short read is dropped";
    EXPECT_EQ(reg(3), 9u);

    /* A line of 2000 bytes, whose tail looks like a command, runs nothing. */
    send(std::string(1500, 'A') + "SENSOR:0x04:SET:1\n" + "SENSOR:0x05:SET:2\n");
    for (int i = 0; i < 3; i++)
        event_loop_run(1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(reg(4), 0u);
    EXPECT_EQ(reg(5), 2u);
}

/* A register field is read whole: hexadecimal digits and nothing else. A
 * field with junk in it is refused, never taken for the register its first
 * digits name. */
TEST_F(Dispatch, RegisterFieldsWithJunkAreRefused)
{
    // A single-register line with junk in the register field answers "error" without touching the
    // bus; a range with junk in either end leaves the status file empty.
    for (const char *line :
         {"SENSOR:0xZZ:GET", "SENSOR:0x34junk:GET", "SENSOR:0x34junk:SET:5", "SENSOR:0x 3:GET"}) {
        run(line);
        EXPECT_EQ(inner(), V{}) << line;
        EXPECT_EQ(i2c_msg(), "error\n") << line;
    }
    for (const char *range : {"SENSOR:0x10-0x12junk:GET", "SENSOR:0xZZ-0x02:GET"}) {
        cam_test::write_file(root.path(SENSOR_REG_STATUS_FILE), "stale\n");
        run(range);
        EXPECT_EQ(inner(), V{}) << range;
        EXPECT_EQ(file(SENSOR_REG_STATUS_FILE), "") << range;
    }
}
