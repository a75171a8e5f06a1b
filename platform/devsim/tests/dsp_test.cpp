// The audio capture simulator: the OSS requests, the sources, real-time
// pacing, overrun, and the faults a test arms.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/soundcard.h>
#include <thread>
#include <vector>

#include <cam_test/root.h>
#include <devsim/devsim.h>

namespace
{

using Clock = std::chrono::steady_clock;

std::string le16(unsigned v)
{
    return std::string{(char)(v & 0xFF), (char)(v >> 8 & 0xFF)};
}
std::string le32(unsigned v)
{
    return le16(v & 0xFFFF) + le16(v >> 16);
}

struct Dsp {
    int fd = -1;
    explicit Dsp(int flags = O_RDONLY) { fd = dev_open("/dev/dsp1", flags); }
    ~Dsp()
    {
        if (fd >= 0)
            dev_close(fd);
    }
    int ask(unsigned long req, int v)
    {
        int r = dev_ioctl(fd, req, &v);
        return r < 0 ? -1 : v;
    }
    std::vector<int16_t> samples(size_t n)
    {
        std::vector<uint8_t> b(n * 2);
        size_t got = 0;
        while (got < b.size()) {
            ssize_t r = dev_read(fd, b.data() + got, b.size() - got);
            if (r <= 0)
                break;
            got += (size_t)r;
        }
        std::vector<int16_t> s(got / 2);
        for (size_t i = 0; i < s.size(); i++)
            s[i] = (int16_t)(b[2 * i] | b[2 * i + 1] << 8);
        return s;
    }
};

class DspTest : public ::testing::Test
{
  protected:
    cam_test::TempRoot root;
    void source(const std::string &text)
    {
        cam_test::write_file(root.path("/sim/dsp/source"), text);
    }
    void fault(const std::string &name, const std::string &count = "")
    {
        cam_test::write_file(root.path("/sim/faults/dsp." + name), count);
    }
    std::string log() { return cam_test::read_file(root.path("/sim/dsp.log")); }
};

TEST_F(DspTest, AnswersTheSetUpTheDaemonMakes)
{
    Dsp d;
    ASSERT_GE(d.fd, 0);
    EXPECT_EQ(d.ask(SNDCTL_DSP_SETFMT, AFMT_S16_LE), AFMT_S16_LE);
    EXPECT_EQ(d.ask(SNDCTL_DSP_SETFMT, AFMT_S16_BE), AFMT_S16_LE); /* the only format there is */
    EXPECT_EQ(d.ask(SNDCTL_DSP_STEREO, 0), 0);
    EXPECT_EQ(d.ask(SNDCTL_DSP_SPEED, 8000), 8000);
    EXPECT_EQ(d.ask(SNDCTL_DSP_SPEED, 4000), 8000);
    EXPECT_GT(d.ask(SNDCTL_DSP_GETBLKSIZE, 0), 0);
    EXPECT_EQ(d.ask(SNDCTL_DSP_RESET, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
    std::string l = log();
    EXPECT_NE(l.find("SNDCTL_DSP_SETFMT 16 -> 16"), std::string::npos) << l;
    EXPECT_NE(l.find("SNDCTL_DSP_SPEED 8000 -> 8000"), std::string::npos) << l;
    /* capture only */
    Dsp w(O_WRONLY);
    EXPECT_LT(w.fd, 0);
}

TEST_F(DspTest, ToneHasItsFrequencyAndLevel)
{
    source("source=tone\nfreq=1000\nlevel=10000\n");
    Dsp d;
    std::vector<int16_t> s = d.samples(800);
    ASSERT_EQ(s.size(), 800u);
    for (size_t i = 0; i < s.size(); i++)
        ASSERT_NEAR(s[i], 10000 * sin(2 * M_PI * 1000 * (double)i / 8000), 1.0) << i;
}

TEST_F(DspTest, SilenceSpeechAndFile)
{
    source("source=silence\n");
    {
        Dsp d;
        for (int16_t v : d.samples(400))
            ASSERT_EQ(v, 0);
    }
    source("source=speech\nlevel=8000\n");
    {
        Dsp d;
        std::vector<int16_t> s = d.samples(4000); /* half a second: a syllable and a pause */
        int loud = 0, quiet = 0;
        for (int16_t v : s)
            (std::abs(v) > 500 ? loud : quiet)++;
        EXPECT_GT(loud, 200);
        EXPECT_GT(quiet, 200);
    }
    /* A WAV file in a loop: 3 samples, after a chunk the reader must skip. */
    std::string wav = std::string("RIFF") + le32(52) + "WAVEfmt " + le32(16) + le16(1) + le16(1) +
                      le32(8000) + le32(16000) + le16(2) + le16(16) + "LIST" + le32(2) + "xy" +
                      "data" + le32(6) + le16(1) + le16(0xFFFF) + le16(0x8000);
    cam_test::write_file(root.path("/in.wav"), wav);
    source("source=file\nfile=" + root.path("/in.wav") + "\n");
    {
        Dsp d;
        EXPECT_EQ(d.samples(7), (std::vector<int16_t>{1, -1, -32768, 1, -1, -32768, 1}));
    }
    /* A file that is no WAV file: silence, and the log says why. */
    cam_test::write_file(root.path("/bad.wav"), "RIFF....WAVEdata");
    source("source=file\nfile=" + root.path("/bad.wav") + "\n");
    {
        Dsp d;
        EXPECT_EQ(d.samples(3), (std::vector<int16_t>{0, 0, 0}));
        EXPECT_NE(log().find("no 16-bit mono PCM WAV file"), std::string::npos);
    }
}

TEST_F(DspTest, ReadsArePacedAtSixteenThousandBytesASecond)
{
    /* The device makes its sound from its open on: the time counts from
     * before it, or what a slow open let it make would shorten the wait. */
    auto t0 = Clock::now();
    Dsp d;
    d.samples(4800); /* 9600 bytes: 0.6 s of sound */
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(ms, 590);
    /* Non-blocking: what is there (whole samples), or EAGAIN; never a wait. */
    Dsp nb(O_RDONLY | O_NONBLOCK);
    std::vector<uint8_t> b(60000); /* more than the device makes in three seconds */
    ssize_t r = dev_read(nb.fd, b.data(), b.size());
    if (r < 0)
        EXPECT_EQ(errno, EAGAIN);
    else
        EXPECT_TRUE(r < 60000 && r % 2 == 0) << r;
}

/* The device holds 64 KiB: a reader that comes back after more than that
 * was made finds the newest 64 KiB there at once (a non-blocking read never
 * waits, so it says what was there), and the bytes before them lost. */
TEST_F(DspTest, AReaderThatFallsBehindLosesTheOldestBytes)
{
    source("source=silence\n");
    Dsp d(O_RDONLY | O_NONBLOCK);
    std::this_thread::sleep_for(std::chrono::milliseconds(4500)); /* 72,000 bytes > 64 KiB */
    uint8_t b[3200];
    ASSERT_EQ(dev_read(d.fd, b, sizeof b), 3200);
    long long kept = 3200;
    for (ssize_t r; kept < 65536 && (r = dev_read(d.fd, b, sizeof b)) > 0;)
        kept += r;
    EXPECT_GE(kept, 65536) << "the backlog was not all there";

    long long lost = -1, first_read_at = -1;
    std::smatch m;
    const std::string text = log();
    if (std::regex_search(text, m, std::regex("overrun: (\\d+) bytes lost at 0\n")))
        lost = std::stoll(m[1]);
    if (std::regex_search(text, m, std::regex("read 1 pos=(\\d+) n=3200\n")))
        first_read_at = std::stoll(m[1]);
    EXPECT_GE(lost, 72000 - 65536) << text;
    EXPECT_EQ(first_read_at, lost) << "the first read starts at the oldest byte kept\n" << text;
}

TEST_F(DspTest, AbsentDeviceAndFaults)
{
    source("source=absent\n");
    {
        Dsp d;
        EXPECT_LT(d.fd, 0);
        EXPECT_EQ(errno, ENOENT);
    }
    source("source=tone\n");
    fault("open", "1");
    {
        Dsp d;
        EXPECT_LT(d.fd, 0);
        EXPECT_EQ(errno, ENODEV);
    }
    fault("setfmt", "1");
    fault("stereo", "1");
    fault("speed", "1");
    fault("read", "1");
    fault("eintr", "1");
    Dsp d;
    ASSERT_GE(d.fd, 0);
    EXPECT_EQ(d.ask(SNDCTL_DSP_SETFMT, AFMT_S16_LE), AFMT_U8);
    EXPECT_EQ(d.ask(SNDCTL_DSP_STEREO, 0), -1);
    EXPECT_EQ(d.ask(SNDCTL_DSP_SPEED, 8000), -1);
    uint8_t b[2];
    EXPECT_EQ(dev_read(d.fd, b, 2), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(dev_read(d.fd, b, 2), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(dev_read(d.fd, b, 2), 2); /* each fault fired its one time */
}

} // namespace
