// libavcodec's messages: an AAC stream it cannot decode says so once per run
// of failing frames, in the viewer's log, and never on standard error.
#include <vidora_rtsp/media_decoder.h>
#include <vidora_test/test_streams.h>

#include <cam_test/root.h>
#include <cam_test/util.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

using namespace vidora;

namespace
{

/* Standard error into a file for as long as it lives. */
class StderrToFile
{
  public:
    explicit StderrToFile(const std::string &path)
    {
        fflush(stderr);
        saved_ = dup(2);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrToFile()
    {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }

  private:
    int saved_ = -1;
};

} // namespace

TEST(DecoderLog, AFailingRunIsLoggedOnceAndNothingGoesToStandardError)
{
    char dir[] = "/tmp/vidora_avlog.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/log", err = std::string(dir) + "/stderr";
    setenv("CAM_SYSLOG_FILE", log.c_str(), 1);

    vidora_test::TestStream tone = vidora_test::EncodeToneAac(8000, 1, 1);
    auto dec = AudioDecoder::create(tone.track);
    ASSERT_TRUE(dec);
    // Access units of noise: every one fails in the decoder.
    auto noise = [](int seed) {
        RtspFrame f = {};
        f.media = RtspMedia::audio;
        f.codec = "MPEG4-GENERIC";
        uint32_t x = (uint32_t)seed * 2654435761u + 1;
        for (int i = 0; i < 200; i++) {
            x = x * 1103515245 + 12345;
            f.data.push_back((uint8_t)(x >> 16));
        }
        return f;
    };
    std::vector<uint8_t> pcm;
    {
        StderrToFile redirect(err);
        for (int i = 0; i < 100; i++)
            dec->decode(noise(i), &pcm);
        // The tone decodes: that run is over, and the next one is logged.
        for (const RtspFrame &f : tone.frames)
            dec->decode(f, &pcm);
        for (int i = 0; i < 100; i++)
            dec->decode(noise(1000 + i), &pcm);
    }
    unsetenv("CAM_SYSLOG_FILE");
    EXPECT_EQ(cam_test::read_file(err), "");
    const std::string logged = cam_test::read_file(log);
    EXPECT_EQ(cam_test::count_of(logged, "vidora decoder: "), 2) << logged;
    EXPECT_GT(dec->counts().corrupt, 0u);
    std::filesystem::remove_all(dir);
}
