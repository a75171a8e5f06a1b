// The sensor-input framework through its harness module: the number reader,
// the line splitter, both program runners and their bounds, the mode-file
// layouts and the bounded write parser.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <cam_test/root.h>
#include <kshim/kshim.h>

namespace
{

using atoi_fn = int (*)(const char *);
using substring_fn = int (*)(char **, char *);
using run_fn = int (*)(const char *const *, int, int);
using read_fn = int (*)(int, char *, char **, off_t, int, int *, const char *const *, unsigned,
                        unsigned);
using number_fn = int (*)(const char *, unsigned long, unsigned, unsigned *);
using register_fn = int (*)(int);
using unregister_fn = void (*)(int);

/* Every message the runner sends, as bytes, and an optional refusal. */
std::vector<std::string> sent;
int refuse_at; /* 1-based message number that fails, 0 none */
// Doorbell polls still to be answered as busy; each busy poll uses one up.
long busy_polls;

// Stands in for the bus. A two-message call is a doorbell poll (register write, then read): its
// first read byte gets 0x80, the busy bit, while busy_polls lasts, and it is acknowledged only on
// bus argument 60. A one-message call is a program line: its bytes are recorded, and it succeeds
// only for bus argument 60 and address 0x48.
int record(i2c_msg *m, int num, int bus_arg, void *)
{
    if (num == 2) {
        /* A doorbell poll: busy while busy_polls lasts. */
        m[1].buf[0] = busy_polls > 0 ? 0x80 : 0x00;
        if (busy_polls > 0)
            busy_polls--;
        return bus_arg == 60 ? 2 : -1;
    }
    sent.emplace_back((const char *)m[0].buf, m[0].len);
    // The count is taken after recording, so a refused line is still in sent, and -121 then shows
    // up in the runner's log line.
    if ((int)sent.size() == refuse_at)
        return -121;
    return bus_arg == 60 && m[0].addr == 0x48 ? 1 : -1;
}

class Framework : public ::testing::Test
{
  protected:
    // Each test loads the harness afresh and clears the namespace globals, which every test
    // shares.
    void SetUp() override
    {
        kshim_reset();
        ASSERT_EQ(kshim_insmod(HARNESS_PATH, "", &mod), 0);
        atoi_ = (atoi_fn)kshim_module_symbol(mod, "harness_atoi");
        substring = (substring_fn)kshim_module_symbol(mod, "harness_substring");
        run = (run_fn)kshim_module_symbol(mod, "harness_run");
        mode_read = (read_fn)kshim_module_symbol(mod, "harness_mode_read");
        number = (number_fn)kshim_module_symbol(mod, "harness_write_number");
        reg = (register_fn)kshim_module_symbol(mod, "harness_register");
        unreg = (unregister_fn)kshim_module_symbol(mod, "harness_unregister");
        ASSERT_TRUE(atoi_ && substring && run && mode_read && number && reg && unreg);
        sent.clear();
        refuse_at = 0;
        busy_polls = 0;
        kshim_i2c_set_handler(record, nullptr);
    }
    void TearDown() override
    {
        kshim_rmmod(mod);
        kshim_reset();
    }
    std::string read_at(int layout, off_t off, int count, unsigned mode)
    {
        static const char *const names[] = {"SVGA", "UXGA", "HD720", "WXGA"};
        char page[4096];
        char *start = nullptr;
        int eof = 0;
        // n is the length proc_answer hands back; it is 0 when off is at or past the end of the
        // text.
        int n = mode_read(layout, page, &start, off, count, &eof, names, 4, mode);
        if (n <= 0)
            return "";
        return std::string(start, (size_t)n);
    }
    cam_test::TempRoot root;
    kshim_module *mod = nullptr;
    atoi_fn atoi_ = nullptr;
    substring_fn substring = nullptr;
    run_fn run = nullptr;
    read_fn mode_read = nullptr;
    number_fn number = nullptr;
    register_fn reg = nullptr;
    unregister_fn unreg = nullptr;
};

TEST_F(Framework, NumberReaderTakesHexWithLowerCaseXAndDecimalWithSign)
{
    // Traces: "0X12" is not a hex prefix, so the decimal reader stops at X with 0; "-0x5" reads
    // the sign, then 0, and stops at x; "0x" and "0xg" fall through to decimal and give 0.
    struct {
        const char *text;
        int value;
    } cases[] = {
        {"0x10", 16}, {"0xfF", 255}, {"0xC6,", 0xC6}, {"0X12", 0},   {"16", 16},
        {"  -1", -1}, {"+7", 7},     {"0x1FF", 511},  {"x", 0},      {"", 0},
        {"0x", 0},    {"0xg", 0},    {"12ab", 12},    {"\t 3 4", 3}, {"-0x5", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(atoi_(c.text), c.value) << '"' << c.text << '"';
    EXPECT_EQ(atoi_(nullptr), 0);
}

TEST_F(Framework, LinesSplitAtEveryDelimiter)
{
    // \r and \n each end a token, so "a\tb\r\n" gives a, b and two empty tokens; an empty line is
    // one empty token.
    struct {
        const char *line;
        std::vector<std::string> tokens;
    } cases[] = {
        {"0xf0, 0x00, 0x02", {"0xf0,", "0x00,", "0x02"}},
        {"0xCB 0x00", {"0xCB", "0x00"}},
        {"a  b", {"a", "", "b"}},
        {"a\tb\r\n", {"a", "b", "", ""}},
        {"", {""}},
        {" ", {"", ""}},
    };
    for (auto &c : cases) {
        char buf[64];
        strcpy(buf, c.line);
        // Room for PROGRAM_TOKENS_MAX tokens plus the final NULL.
        char *tokens[31];
        int n = substring(tokens, buf);
        ASSERT_EQ(n, (int)c.tokens.size()) << '"' << c.line << '"';
        for (int i = 0; i < n; i++)
            EXPECT_EQ(tokens[i], c.tokens[i]);
        EXPECT_EQ(tokens[n], nullptr);
    }
}

TEST_F(Framework, RunnerSendsEachLineAsOneMessageOfItsLowBytes)
{
    // Each token becomes its low byte: in "0X10 16 -1 0x1FF", 0X10 reads as 0, -1 as 0xFF, and
    // 0x1FF (511) keeps 0xFF. A doubled space or a lone space yields empty tokens, sent as 0, and
    // an empty line sends one 0 byte.
    const char *const prog[] = {"0xf0, 0x00, 0x02", "0xCB 0x00", "0x01  0x02", "0x05 ",
                                "0X10 16 -1 0x1FF", "",          " ",          nullptr};
    EXPECT_EQ(run(prog, 0, 0), 0);
    std::vector<std::string> want = {std::string("\xF0\x00\x02", 3),     std::string("\xCB\x00", 2),
                                     std::string("\x01\x00\x02", 3),     std::string("\x05\x00", 2),
                                     std::string("\x00\x10\xFF\xFF", 4), std::string("\x00", 1),
                                     std::string("\x00\x00", 2)};
    EXPECT_EQ(sent, want);
    EXPECT_STREQ(kshim_trace(), "x7");

    const char *const empty[] = {nullptr};
    sent.clear();
    // With no lines the loop never runs, so neither a poll nor a tick happens even though sleep
    // and doorbell are set.
    EXPECT_EQ(run(empty, 1, 1), 0);
    EXPECT_TRUE(sent.empty());
}

TEST_F(Framework, AFailedLineStopsTheProgram)
{
    const char *const prog[] = {"0x01 0x01", "0x02 0x02", "0x03 0x03",
                                "0x04 0x04", "0x05 0x05", nullptr};
    refuse_at = 3;
    kshim_log_clear();
    EXPECT_EQ(run(prog, 1, 0), -1);
    EXPECT_EQ(sent.size(), 3u) << "lines 4 and 5 are not sent";
    EXPECT_STREQ(kshim_log(), "err(i2c_xfer)::-121\n!");
    EXPECT_STREQ(kshim_trace(), "x3/t2") << "one tick after each written line";
}

TEST_F(Framework, RunnerRefusesLinesBeyondItsBounds)
{
    // Thirty tokens are the most a line may hold; a thirty-first makes substring return -E2BIG.
    std::string thirty, thirty_one;
    for (int i = 0; i < 31; i++)
        (i < 30 ? thirty : thirty_one) += "0x01 ";
    thirty.pop_back();
    thirty_one = thirty + " 0x02";
    // 300 zeros make a 305-character line, past PROGRAM_LINE_MAX; 250 zeros make 255 characters,
    // which fit with the terminator.
    std::string long_line = "0x01 " + std::string(300, '0');
    std::string just_fits = "0x01 " + std::string(250, '0');

    const char *const ok[] = {thirty.c_str(), just_fits.c_str(), nullptr};
    EXPECT_EQ(run(ok, 0, 0), 0);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].size(), 30u);

    for (const std::string *bad : {&thirty_one, &long_line}) {
        sent.clear();
        const char *const prog[] = {"0x01 0x02", bad->c_str(), "0x03 0x04", nullptr};
        kshim_log_clear();
        EXPECT_EQ(run(prog, 0, 0), -1);
        EXPECT_EQ(sent.size(), 1u) << "the line is refused before anything of it is sent";
        // <3> is the KERN_ERR prefix that both refusal messages carry.
        EXPECT_NE(std::string(kshim_log()).find("<3>program line"), std::string::npos);
    }
}

TEST_F(Framework, DoorbellRunnerPollsBeforeEveryLine)
{
    const char *const prog[] = {"0x00, 0x40, 0x83, 0x04", "0x09, 0x90, 0x00, 0x01", nullptr};
    busy_polls = 3;
    EXPECT_EQ(run(prog, 0, 1), 0);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(kshim_i2c_calls(), 3u + 1 + 1 + 1 + 1)
        << "three busy polls, then an idle poll before each line";
    EXPECT_STREQ(kshim_log(), "");
}

TEST_F(Framework, DoorbellRunnerWritesTheLineAfterTenMillionBusyPolls)
{
    const char *const prog[] = {"0x00, 0x40, 0x83, 0x04", nullptr};
    // More busy answers than DOORBELL_POLLS_MAX: the poll loop gives up after ten million, logs,
    // and the line is written anyway.
    busy_polls = 20000000;
    EXPECT_EQ(run(prog, 0, 1), 0);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(kshim_i2c_calls(), 10000000u + 1);
    EXPECT_STREQ(kshim_log(), "check_doorbell err\n");
}

TEST_F(Framework, ModeFileLayoutsAreReadFromAnyOffset)
{
    const std::string a = "Mode: 0:SVGA  1:UXGA  2:HD720  3:WXGA\nCurrent mode:HD720\n";
    EXPECT_EQ(read_at('A', 0, 4096, 2), a);
    // Offset 6 with count 4 returns just the four characters from there; an offset equal to the
    // length returns nothing.
    EXPECT_EQ(read_at('A', 6, 4096, 2), a.substr(6));
    EXPECT_EQ(read_at('A', 6, 4, 2), a.substr(6, 4));
    EXPECT_EQ(read_at('A', (off_t)a.size(), 4096, 2), "");
    EXPECT_EQ(read_at('B', 0, 4096, 0), "Mode:0:SVGA 1:UXGA 2:HD720 3:WXGA \nCurrent Mode:SVGA\n");
    EXPECT_EQ(read_at('A', 0, 4096, 9), "Mode: 0:SVGA  1:UXGA  2:HD720  3:WXGA\nCurrent mode:\n")
        << "a mode outside the table names nothing";
}

TEST_F(Framework, WrittenNumbersAreCutAtTheBuffersRoom)
{
    unsigned v = 99;
    EXPECT_EQ(number("12\n", 3, 10, &v), 1);
    EXPECT_EQ(v, 12u);
    // No digit at the start leaves an empty string, which kstrtouint refuses.
    EXPECT_EQ(number("abc", 3, 10, &v), 0);
    // MODE_WRITE_MAX is 20, so at most 19 characters are copied: the text keeps its 18 zeros and
    // the 5, and the 7s are dropped before parsing.
    std::string long_text = std::string(18, '0') + "5" + "77777";
    EXPECT_EQ(number(long_text.data(), long_text.size(), 10, &v), 1);
    EXPECT_EQ(v, 5u) << "nineteen characters are read";
    // The next user copy fails, giving -EFAULT.
    kshim_copy_from_user_fail(1);
    EXPECT_EQ(number("1", 1, 10, &v), -EFAULT);
}

/* A number is read as far as it goes and must fit 32 bits: one that would
 * wrap into a small valid value changes nothing. */
TEST_F(Framework, WrittenNumbersBeyond32BitsAreRefused)
{
    // "-1" is cut to an empty string since - is not a digit; "4294967296" keeps all ten digits,
    // and kstrtouint refuses it as too big for 32 bits rather than wrapping.
    struct {
        const char *text;
        unsigned base;
        int found;
        unsigned value;
    } cases[] = {
        {"4294967295\n", 10, 1, 4294967295u},
        {"4294967296\n", 10, 0, 0},
        {"4294967297\n", 10, 0, 0},
        {"18446744073709551617", 10, 0, 0},
        {"  7 and more", 10, 1, 7},
        {"+3", 10, 1, 3},
        {"-1", 10, 0, 0},
        {"0x1f\n", 16, 1, 0x1f},
        {"0x100000001", 16, 0, 0},
        {"ffffffff", 16, 1, 0xffffffffu},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        unsigned v = 12345;
        EXPECT_EQ(number(c.text, strlen(c.text), c.base, &v), c.found);
        EXPECT_EQ(v, c.found ? c.value : 12345u);
    }
    unsigned v = 12345;
    std::string huge(1 << 20, '4'); /* nineteen fours are read: too many */
    EXPECT_EQ(number(huge.data(), huge.size(), 10, &v), 0);
    EXPECT_EQ(v, 12345u);
}

} // namespace

/* Unloading names the input it withdraws: one that is not registered (or
 * none) leaves the registered input, its descriptor and its files alone. */
TEST_F(Framework, UnregisterWithdrawsOnlyTheRegisteredInput)
{
    // input is NULL here, so the pointer does not match and the call returns early.
    unreg(0); /* nothing registered yet */
    EXPECT_EQ(kshim_fcap_input(), nullptr);

    ASSERT_EQ(reg(0), 0);
    ASSERT_NE(kshim_fcap_input(), nullptr);
    // 1 names harness_b, which is not the registered input, and -1 passes NULL; both return before
    // touching anything.
    for (int other : {1, -1}) {
        unreg(other);
        EXPECT_NE(kshim_fcap_input(), nullptr) << other;
        EXPECT_TRUE(kshim_proc_exists("/proc/fcap/harness_a/mode")) << other;
    }
    // The matching input removes the files and directory, unregisters and frees the descriptor,
    // and clears input, so the next call returns early.
    unreg(0);
    EXPECT_EQ(kshim_fcap_input(), nullptr);
    EXPECT_FALSE(kshim_proc_exists("/proc/fcap/harness_a"));
    unreg(0); /* twice is harmless */
}
