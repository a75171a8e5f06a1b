// Sizes a stream declares are not trusted: a picture larger than the limit
// stops the decoder before anything of its size is allocated. Each hostile
// stream is decoded in a child whose data allowance is a few hundred
// megabytes above what it starts with, so that an allocation of the declared
// size would fail the child (and the test) instead of passing unseen.
#include <vidora_rtsp/media_decoder.h>
#include <vidora_test/test_streams.h>

#include "../tools/data_limit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace vidora;
using vidora_test::EncodeBars;
using vidora_test::TestStream;

namespace
{

/* Bits of a header, most significant first. */
class BitWriter
{
  public:
    void put(uint32_t v, int bits)
    {
        for (int i = bits - 1; i >= 0; i--) {
            if (at_ % 8 == 0)
                out.push_back(0);
            out.back() |= ((v >> i) & 1) << (7 - at_ % 8);
            at_++;
        }
    }
    void ue(uint32_t v)
    {
        int len = 0;
        while ((v + 1) >> (len + 1))
            len++;
        put(0, len);
        put(v + 1, len + 1);
    }
    std::vector<uint8_t> out;

  private:
    size_t at_ = 0;
};

/* A baseline SPS (id 0, frame numbers of 4 bits, POC type 2) of w x h. */
std::vector<uint8_t> Sps(int w, int h)
{
    BitWriter b;
    b.put(0x67, 8);
    b.put(66, 8);
    b.put(0xc0, 8);
    b.put(40, 8);
    b.ue(0);
    b.ue(0);
    b.ue(2);
    b.ue(1);
    b.put(0, 1);
    b.ue((uint32_t)w / 16 - 1);
    b.ue((uint32_t)h / 16 - 1);
    b.put(1, 1); /* frame_mbs_only */
    b.put(1, 1);
    b.put(0, 1);
    b.put(0, 1);
    b.put(1, 1); /* stop bit */
    return b.out;
}

/* A video object and its layer header declaring w x h. */
std::vector<uint8_t> Vol(int w, int h)
{
    BitWriter b;
    for (uint8_t c : {0, 0, 1, 0, 0, 0, 1, 0x20})
        b.put(c, 8);
    b.put(0, 1);
    b.put(1, 8);
    b.put(0, 1);
    b.put(1, 4);
    b.put(0, 1);
    b.put(0, 2); /* rectangular */
    b.put(1, 1);
    b.put(25, 16);
    b.put(1, 1);
    b.put(0, 1);
    b.put(1, 1);
    b.put((uint32_t)w, 13);
    b.put(1, 1);
    b.put((uint32_t)h, 13);
    b.put(1, 1);
    b.put(0x0c, 8); /* not interlaced, no OBMC, no sprite ... */
    return b.out;
}

RtspFrame Frame(const std::string &codec, std::vector<uint8_t> data)
{
    RtspFrame f;
    f.codec = codec;
    f.data = std::move(data);
    f.key = true;
    return f;
}

struct Hostile {
    const char *name;
    RtspTrack track;
    std::vector<RtspFrame> frames;
};

std::vector<Hostile> HostileStreams()
{
    std::vector<Hostile> out;
    const uint8_t start[4] = {0, 0, 0, 1};

    /* H.264: the real stream's picture after an SPS of 16000 x 16000, in
     * the stream and in the SDP. */
    TestStream h264 = EncodeBars("H264", 176, 144, 2);
    std::vector<uint8_t> big(start, start + 4);
    std::vector<uint8_t> sps = Sps(16000, 16000);
    big.insert(big.end(), sps.begin(), sps.end());
    big.insert(big.end(), h264.frames[0].data.begin(), h264.frames[0].data.end());
    RtspTrack plain;
    plain.codec = "H264";
    out.push_back({"H.264 SPS 16000x16000 in the stream", plain, {Frame("H264", big)}});
    RtspTrack sdp = h264.track;
    std::string b64;
    {
        static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (size_t i = 0; i < sps.size(); i += 3) {
            uint32_t v = sps[i] << 16 | (i + 1 < sps.size() ? sps[i + 1] << 8 : 0) |
                         (i + 2 < sps.size() ? sps[i + 2] : 0);
            b64 += t[v >> 18 & 63];
            b64 += t[v >> 12 & 63];
            b64 += i + 1 < sps.size() ? t[v >> 6 & 63] : '=';
            b64 += i + 2 < sps.size() ? t[v & 63] : '=';
        }
    }
    std::string sets = sdp.params["sprop-parameter-sets"];
    sdp.params["sprop-parameter-sets"] = b64 + sets.substr(sets.find(','));
    std::vector<RtspFrame> slices;
    for (const RtspFrame &f : h264.frames)
        slices.push_back(f);
    out.push_back({"H.264 SPS 16000x16000 in the SDP", sdp, slices});

    /* MPEG-4: a layer of 8190 x 8190 before the real stream's VOP. */
    TestStream mp4 = EncodeBars("MP4V-ES", 176, 144, 2);
    std::vector<uint8_t> vol = Vol(8190, 8190);
    vol.insert(vol.end(), mp4.frames[1].data.begin(), mp4.frames[1].data.end());
    out.push_back({"MPEG-4 VOL 8190x8190", mp4.track, {Frame("MP4V-ES", vol)}});

    /* JPEG: the frame header of a real picture rewritten to 65000 x 65000. */
    TestStream jpeg = EncodeBars("JPEG", 176, 144, 1);
    std::vector<uint8_t> j = jpeg.frames[0].data;
    for (size_t i = 2; i + 9 < j.size(); i++)
        if (j[i] == 0xff && j[i + 1] == 0xc0) {
            j[i + 5] = j[i + 7] = 65000 >> 8;
            j[i + 6] = j[i + 8] = 65000 & 0xff;
            break;
        }
    out.push_back({"JPEG SOF 65000x65000", jpeg.track, {Frame("JPEG", j)}});
    return out;
}

/* Runs fn in a child allowed 384 MB of data beyond its start; its exit
 * status, or 128 + the signal that ended it. */
template <typename Fn> int InChildWithLittleMemory(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (vidora_rtsp_tools::limit_data_to_now_plus(384) != 0)
            _exit(100);
        _exit(fn());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

} // namespace

TEST(PictureLimit, HostileSizesStopTheDecoderWithoutAllocatingThem)
{
    for (const Hostile &h : HostileStreams()) {
        SCOPED_TRACE(h.name);
        int rc = InChildWithLittleMemory([&] {
            auto dec = VideoDecoder::create(h.track);
            if (!dec)
                return 10;
            DecodedPicture pic;
            for (const RtspFrame &f : h.frames)
                if (dec->decode(f, &pic) != -1)
                    return 11;
            return dec->counts().oversized > 0 && dec->counts().pictures == 0 ? 0 : 12;
        });
        EXPECT_EQ(rc, 0);
    }
}

// The limit is the viewer's setting: a picture exactly at it plays, one
// pixel more in either direction does not; the probes read what the
// encoders wrote.
TEST(PictureLimit, TheLimitIsInclusiveAndTheProbesReadRealHeaders)
{
    for (const char *codec : {"H264", "MP4V-ES", "JPEG"}) {
        SCOPED_TRACE(codec);
        TestStream s = EncodeBars(codec, 176, 144, 6, 3);
        struct Row {
            PictureLimit limit;
            bool plays;
        } rows[] = {
            {{4096, 4096}, true}, {{176, 144}, true}, {{175, 144}, false}, {{176, 143}, false}};
        for (const Row &r : rows) {
            auto dec = VideoDecoder::create(s.track, r.limit);
            DecodedPicture pic;
            int pictures = 0, refused = 0;
            for (const RtspFrame &f : s.frames) {
                int rc = dec->decode(f, &pic);
                pictures += rc == 1;
                refused += rc == -1;
            }
            EXPECT_EQ(pictures > 0, r.plays) << r.limit.width << "x" << r.limit.height;
            EXPECT_EQ(refused > 0, !r.plays);
        }
    }
    int w = 0, h = 0;
    std::vector<uint8_t> sps = Sps(1920, 1088);
    ASSERT_TRUE(h264_sps_size(sps.data(), sps.size(), &w, &h));
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1088);
    std::vector<uint8_t> vol = Vol(704, 576);
    ASSERT_TRUE(mpeg4_vol_size(vol.data(), vol.size(), &w, &h));
    EXPECT_EQ(w, 704);
    EXPECT_EQ(h, 576);
    /* Cut short: no size. */
    EXPECT_FALSE(h264_sps_size(sps.data(), 5, &w, &h));
    EXPECT_FALSE(mpeg4_vol_size(vol.data(), 10, &w, &h));
}
