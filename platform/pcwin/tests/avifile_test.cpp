// The AVI writer, read back by ffprobe and ffmpeg (the oracles): streams
// added after frames were written, the first stream's rate at byte 132, and
// a disk that fills up in the middle of a recording.
#include <pcwin/avifile.h>
#include <pcwin/image.h>
#include <pcwin/services.h>

#include <cambase/base.h>
#include <cam_test/root.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/resource.h>

using namespace pcwin;

namespace
{

// A JPEG of w x h in one colour that changes with n.
std::vector<uint8_t> jpeg_frame(int w, int h, int n)
{
    CImage img;
    img.Create(w, h, 24);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Rows lie GetPitch bytes apart, so a row starts at y times the pitch. The size_t cast
            // keeps that product out of int arithmetic.
            uint8_t *p = img.GetBits() + static_cast<size_t>(y) * img.GetPitch() + x * 3;
            // n*20 wraps modulo 256 when stored. n=13 gives 260, stored as 4, and the value comes
            // back to 0 only at n=64, so the 30 frames of the first test all differ.
            p[0] = static_cast<uint8_t>(n * 20);
            p[1] = static_cast<uint8_t>(x);
            p[2] = static_cast<uint8_t>(y);
        }
    return img.EncodeJpeg();
}

// open must run before add_audio, because add_audio creates its stream in file. close releases
// whichever streams exist and then the file.
struct Recording {
    PAVIFILE file = nullptr;
    PAVISTREAM video = nullptr, audio = nullptr;

    void open(const std::string &path, int w, int h, DWORD rate)
    {
        ASSERT_EQ(AVIFileOpen(&file, path, OF_CREATE | OF_WRITE, nullptr), AVIERR_OK);
        AVISTREAMINFO info;
        info.fccType = streamtypeVIDEO;
        info.fccHandler = mmioFOURCC('M', 'J', 'P', 'G');
        // dwRate/dwScale is the frame rate: 250000/10000 is 25 frames a second, 40000/10000 is 4.
        info.dwScale = 10000;
        info.dwRate = rate;
        info.dwQuality = 10000;
        info.rcFrame = RECT{0, 0, w, h};
        ASSERT_EQ(AVIFileCreateStream(file, &video, &info), AVIERR_OK);
        // The first 40 bytes follow the BITMAPINFOHEADER layout: biSize 40, then width and height
        // as 32-bit words, 16-bit planes and bit count at offsets 12 and 14, and the compression
        // code at 16 set to the stream's MJPG handler.
        uint8_t fmt[44] = {};
        const uint32_t words[] = {40, static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
        memcpy(fmt, words, sizeof words);
        fmt[12] = 1;  // planes
        fmt[14] = 24; // bits
        memcpy(fmt + 16, &info.fccHandler, 4);
        ASSERT_EQ(AVIStreamSetFormat(video, 0, fmt, sizeof fmt), AVIERR_OK);
    }
    void add_audio()
    {
        AVISTREAMINFO info;
        info.fccType = streamtypeAUDIO;
        info.fccHandler = 1;
        info.dwScale = 1;
        info.dwRate = 8000;
        // Mono 16-bit samples are 2 bytes each, so 8000 Hz gives 8000 × 2 = 16000 bytes a second,
        // the nAvgBytesPerSec set below.
        info.dwSampleSize = 2;
        ASSERT_EQ(AVIFileCreateStream(file, &audio, &info), AVIERR_OK);
        WAVEFORMATEX wf;
        wf.wFormatTag = WAVE_FORMAT_PCM;
        wf.nChannels = 1;
        wf.nSamplesPerSec = 8000;
        wf.nAvgBytesPerSec = 16000;
        wf.nBlockAlign = 2;
        wf.wBitsPerSample = 16;
        ASSERT_EQ(AVIStreamSetFormat(audio, 0, &wf, sizeof wf), AVIERR_OK);
    }
    void close()
    {
        // A stream that was never created stays null and is skipped.
        if (audio)
            AVIStreamRelease(audio);
        if (video)
            AVIStreamRelease(video);
        AVIFileRelease(file);
    }
};

std::string probe(const std::string &path)
{
    // With csv=p=0 ffprobe prints one line per stream without section names. The expected strings
    // show the fields in ffprobe's own order (codec_name before codec_type), not the order
    // requested. -count_frames makes it count the frames it reads.
    SpawnResult r = spawn(
        {"ffprobe", "-v", "error", "-count_frames", "-show_entries",
         "stream=codec_type,codec_name,codec_tag_string,width,height,nb_read_frames,sample_rate,"
         "channels",
         "-of", "csv=p=0", path});
    // stderr is appended so that any ffprobe error shows up in the mismatch.
    return r.out + r.err;
}

// What ffmpeg says while it decodes every frame (empty: nothing wrong).
std::string decode_errors(const std::string &path)
{
    SpawnResult r = spawn({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"});
    // An exit status other than 0 is prefixed to the text, so a failing ffmpeg never compares
    // equal to the empty string.
    return r.status == 0 ? r.err : "exit " + std::to_string(r.status) + ": " + r.err;
}

uint32_t u32_at(const std::string &bytes, size_t at)
{
    uint32_t v = 0;
    // memcpy avoids an unaligned read. It uses host byte order against AVI's little-endian fields,
    // and needs at + 4 <= bytes.size().
    memcpy(&v, bytes.data() + at, 4);
    return v;
}

} // namespace

TEST(AviFile, VideoWithAudioJoiningLateReadsBackWithBothStreams)
{
    cam_test::TempRoot root;
    EnsureUserFolders();
    Recording rec;
    rec.open("C:\\late.avi", 64, 48, 250000);
    std::vector<int16_t> tone(160);
    for (size_t i = 0; i < tone.size(); i++)
        tone[i] = static_cast<int16_t>((i % 16) * 1000 - 8000);
    for (int n = 0; n < 30; n++) {
        auto j = jpeg_frame(64, 48, n);
        ASSERT_EQ(AVIStreamWrite(rec.video, n, 1, j.data(), static_cast<LONG>(j.size()),
                                 AVIIF_KEYFRAME, nullptr, nullptr),
                  AVIERR_OK);
        // The audio stream appears only after video frames 0 to 10 are already in the file.
        if (n == 10)
            rec.add_audio();
        if (n >= 10) {
            // 320 bytes is all 160 int16 samples of tone. Positions start at 0 (n - 10), and n
            // from 10 to 29 gives the 20 writes that ffprobe counts.
            ASSERT_EQ(AVIStreamWrite(rec.audio, n - 10, 1, tone.data(), 320, 0, nullptr, nullptr),
                      AVIERR_OK);
        }
    }
    rec.close();

    const std::string file = MapWindowsPath("C:\\late.avi");
    EXPECT_EQ(probe(file), "mjpeg,video,MJPG,64,48,30\n"
                           "pcm_s16le,audio,[1][0][0][0],8000,1,20\n");
    EXPECT_EQ(decode_errors(file), "");
    const std::string bytes = cam_test::read_file(file);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The RIFF size excludes its own 8 bytes, the "RIFF" tag and the size word.
    EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8);
    // In the standard AVI layout the first stream header's data begins at 108: a 12-byte RIFF
    // header, a 12-byte hdrl list header, the 8 + 56-byte avih chunk and the 12-byte strl list
    // header plus 8-byte strh chunk header. "vids" here shows the video stream stays first
    // although audio joined later.
    EXPECT_EQ(bytes.substr(108, 4), "vids");
    EXPECT_EQ(u32_at(bytes, 128), 10000u); // dwScale
    EXPECT_EQ(u32_at(bytes, 132), 250000u);
    EXPECT_EQ(u32_at(bytes, 140), 30u); // dwLength
}

// A rate set after the frames were written is the one the headers carry
// (the stream's and the file header's frame period); what SetInfo does not
// change (type, handler, length) stays, and a released stream refuses it.
TEST(AviFile, RateSetAfterTheFramesIsTheOneStored)
{
    cam_test::TempRoot root;
    EnsureUserFolders();
    Recording rec;
    rec.open("C:\\rate.avi", 32, 32, 250000);
    auto j = jpeg_frame(32, 32, 1);
    for (int n = 0; n < 12; n++)
        ASSERT_EQ(AVIStreamWrite(rec.video, n, 1, j.data(), static_cast<LONG>(j.size()),
                                 AVIIF_KEYFRAME, nullptr, nullptr),
                  AVIERR_OK);
    AVISTREAMINFO info;
    ASSERT_EQ(AVIStreamInfo(rec.video, &info, sizeof info), AVIERR_OK);
    EXPECT_EQ(info.dwLength, 12u);
    EXPECT_EQ(info.dwRate, 250000u);
    info.dwRate = 40000; // 4 frames a second
    info.fccType = streamtypeAUDIO;
    info.dwLength = 99;
    // A size one byte short is refused.
    EXPECT_EQ(AVIStreamSetInfo(rec.video, &info, sizeof info - 1), AVIERR_BADPARAM);
    // Only the rate takes effect; the type and length set above are not stored, as the checks of
    // "vids" and 12 below show.
    ASSERT_EQ(AVIStreamSetInfo(rec.video, &info, sizeof info), AVIERR_OK);
    // The file's own reference keeps it open past the stream's release.
    AVIStreamRelease(rec.video);
    // The released stream handle is refused.
    EXPECT_EQ(AVIStreamSetInfo(rec.video, &info, sizeof info), AVIERR_BADPARAM);
    AVIFileRelease(rec.file);

    const std::string file = MapWindowsPath("C:\\rate.avi");
    const std::string bytes = cam_test::read_file(file);
    // 4 frames a second is 250000 microseconds a frame. That is the old dwRate's number, but here
    // it is derived from the new rate.
    EXPECT_EQ(u32_at(bytes, 32), 250000u); // dwMicroSecPerFrame
    EXPECT_EQ(bytes.substr(108, 4), "vids");
    EXPECT_EQ(u32_at(bytes, 132), 40000u);
    EXPECT_EQ(u32_at(bytes, 140), 12u);
    SpawnResult r = spawn({"ffprobe", "-v", "error", "-show_entries",
                           "stream=r_frame_rate,nb_frames", "-of", "csv=p=0", file});
    // 4/1 is 40000/10000; 12 is the frame count written.
    EXPECT_EQ(r.out + r.err, "4/1,12\n");
}

TEST(AviFile, FileReleasedFirstStaysOpenForItsStream)
{
    cam_test::TempRoot root;
    EnsureUserFolders();
    Recording rec;
    rec.open("C:\\order.avi", 32, 32, 50000);
    auto j = jpeg_frame(32, 32, 1);
    ASSERT_EQ(AVIStreamWrite(rec.video, 0, 1, j.data(), static_cast<LONG>(j.size()), AVIIF_KEYFRAME,
                             nullptr, nullptr),
              AVIERR_OK);
    // The file goes first; the stream's reference keeps it until the end.
    EXPECT_EQ(AVIFileRelease(rec.file), 1u);
    // The stream still writes after the file's release, so the file ends with two frames.
    EXPECT_EQ(AVIStreamWrite(rec.video, 1, 1, j.data(), static_cast<LONG>(j.size()), AVIIF_KEYFRAME,
                             nullptr, nullptr),
              AVIERR_OK);
    AVIStreamRelease(rec.video);
    EXPECT_EQ(probe(MapWindowsPath("C:\\order.avi")), "mjpeg,video,MJPG,32,32,2\n");

    PAVIFILE f = nullptr;
    EXPECT_EQ(AVIFileOpen(&f, "C:\\no such folder\\x.avi", OF_CREATE | OF_WRITE, nullptr),
              AVIERR_FILEOPEN);
    // A failed open leaves the out-pointer null.
    EXPECT_EQ(f, nullptr);
}

// RLIMIT_FSIZE stands in for a disk that fills up: past it, writes fail
// with EFBIG (SIGXFSZ ignored), a write that crosses it comes out short.
TEST(AviFile, FullDiskKeepsEveryCompleteFrameAndFailsTheRest)
{
    cam_test::TempRoot root;
    EnsureUserFolders();
    Recording rec;
    rec.open("C:\\full.avi", 64, 48, 100000);

    // Ignoring SIGXFSZ makes a write past the size limit fail with EFBIG instead of ending the
    // process.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // The file may grow to 40000 bytes at most.
    small.rlim_cur = 40000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int written = 0;
    HRESULT hr = AVIERR_OK;
    // The loop stops at the first failure, and written counts only the frames that succeeded.
    for (int n = 0; n < 200 && hr == AVIERR_OK; n++) {
        auto j = jpeg_frame(64, 48, n);
        hr = AVIStreamWrite(rec.video, n, 1, j.data(), static_cast<LONG>(j.size()), AVIIF_KEYFRAME,
                            nullptr, nullptr);
        if (hr == AVIERR_OK)
            written++;
    }
    EXPECT_EQ(hr, AVIERR_FILEWRITE);
    auto j = jpeg_frame(64, 48, 0);
    // Once a write has failed, the stream refuses later writes, even one at position 0.
    EXPECT_EQ(AVIStreamWrite(rec.video, 0, 1, j.data(), static_cast<LONG>(j.size()), AVIIF_KEYFRAME,
                             nullptr, nullptr),
              AVIERR_FILEWRITE);
    // close runs while the limit still holds, so the finished file must fit within it. The old
    // limit is restored only afterwards.
    rec.close();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);

    ASSERT_GT(written, 5);
    const std::string file = MapWindowsPath("C:\\full.avi");
    // ffprobe must count exactly the frames that succeeded, so the frame that came out short is
    // not in the file.
    EXPECT_EQ(probe(file), "mjpeg,video,MJPG,64,48," + std::to_string(written) + "\n");
    EXPECT_EQ(decode_errors(file), "");
}
