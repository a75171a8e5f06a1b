// AVI recording from the sinks' side: what lands in the files, read back by
// ffprobe and ffmpeg (the oracles); the split into parts, the rate stored at
// byte 132, key frames first, no file without a frame, refused folders, a
// full disk and the resumption after a network time-out.
#include "reports.h"
#include <vidora_test/test_streams.h>
#include "vidora_fixture.h"

#include <vidora/decoder_sink.h>

#include <cambase/base.h>
#include <cam_test/tone.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <sys/resource.h>

using namespace vidora_test;
using namespace vidora;

namespace
{

std::string probe(const std::string &path, const std::string &entries)
{
    SpawnResult r = spawn({"ffprobe", "-v", "error", "-count_frames", "-show_entries", entries,
                           "-of", "csv=p=0", path});
    return r.out + r.err;
}

// What ffmpeg says while it decodes every frame (empty: nothing wrong). The
// frames keep their own time stamps: a test's stream has far
// more frames in a counted second than its encoder's frame rate says.
std::string decode_errors(const std::string &path)
{
    SpawnResult r =
        spawn({"ffmpeg", "-v", "error", "-i", path, "-fps_mode", "vfr", "-f", "null", "-"});
    return r.status == 0 ? r.err : "exit " + std::to_string(r.status) + ": " + r.err;
}

uint32_t u32_at(const std::string &bytes, size_t at)
{
    uint32_t v = 0;
    if (bytes.size() >= at + 4)
        memcpy(&v, bytes.data() + at, 4);
    return v;
}

// A medium-integrity control that records into a folder of the user's
// profile, fed by a sink on the test's thread
// (standing in for the session thread); the timer's ticks are called
// directly, one per clock second.
constexpr const char *kDir = "C:\\Users\\viewer\\rec";

class Recorder : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        SetClock(&clock_);
        e_ = std::make_unique<Embedded>();
        said_.watch(*e_->ctrl);
        ASSERT_EQ(e_->put("RecordDir", Variant::Str(kDir)), S_OK);
    }
    void TearDown() override
    {
        sink_.reset();
        e_.reset();
        SetClock(nullptr);
    }

    CVexorCtrl &ctrl() { return *e_->ctrl; }

    void feed(const TestStream &s, size_t from, size_t to)
    {
        if (!sink_)
            sink_ = make_decoder_sink(ctrl(), s.track);
        ASSERT_TRUE(sink_);
        for (size_t i = from; i < to; i++)
            sink_->on_frame(s.frames.at(i));
        PumpPending();
    }
    void tick()
    {
        clock_.advance(1000);
        ctrl().OnTimer(IDT_VIEWER_TICK);
        PumpPending();
    }

    // The files in the record folder, by name.
    std::vector<std::string> files()
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(MapWindowsPath(kDir), ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string local(const std::string &name) { return MapWindowsPath(kDir + ("\\" + name)); }

    // A G.711 sink of the control, and a packet of n bytes of silence for it.
    std::unique_ptr<DecoderSink> g711_sink()
    {
        RtspTrack g711;
        g711.media = RtspMedia::audio;
        g711.codec = "PCMU";
        g711.clock_rate = 8000;
        return make_decoder_sink(ctrl(), g711);
    }
    static RtspFrame pcmu_packet(size_t n)
    {
        RtspFrame packet;
        packet.media = RtspMedia::audio;
        packet.codec = "PCMU";
        packet.data.assign(n, 0x9F);
        packet.key = true;
        return packet;
    }

    cam_test::TempRoot root_;
    ManualClock clock_;
    std::unique_ptr<Embedded> e_;
    std::unique_ptr<DecoderSink> sink_;
    Reports said_;
};

TEST_F(Recorder, MjpegOverThreeSecondsWithG711JoiningLate)
{
    TestStream s = EncodeBars("JPEG", 176, 144, 100);
    feed(s, 0, 10); // the picture size is known before the start
    e_->call("StartRecord", {});
    EXPECT_EQ(ctrl().display.videoStreamOpen.load(), 1);
    EXPECT_EQ(ctrl().recordButton.GetWindowText(), "Stop Rec");
    // G.711 from the second second on, 50 packets a second through its sink.
    auto audio = g711_sink();
    ASSERT_TRUE(audio);
    const RtspFrame packet = pcmu_packet(160);
    for (size_t second = 0; second < 3; second++) {
        feed(s, 10 + 30 * second, 40 + 30 * second);
        if (second >= 1)
            for (int b = 0; b < 50; b++)
                audio->on_frame(packet);
        tick();
    }
    e_->call("StopRecord", {});
    EXPECT_EQ(ctrl().display.videoStreamOpen.load(), 0);
    EXPECT_EQ(ctrl().record.recording.load(), 0);
    EXPECT_EQ(ctrl().recordButton.GetWindowText(), "Record");

    auto names = files();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(Video_\d{14}_000\.avi)"))) << names[0];
    const std::string f = local(names[0]);
    EXPECT_EQ(probe(f, "stream=codec_name,codec_tag_string,width,height,nb_read_frames,"
                       "sample_rate,channels"),
              "mjpeg,MJPG,176,144,90\npcm_s16le,[1][0][0][0],8000,1,100\n");
    EXPECT_EQ(decode_errors(f), "");
    // The frames' own time stamps say 15 a second, whatever pace they
    // arrived at.
    EXPECT_EQ(u32_at(cam_test::read_file(f), 132), 15u * 10000u);
    EXPECT_TRUE(said_.errors.empty());
}

// AAC goes into the file as the decoded 16-bit mono 8 kHz of every audio
// sink, whatever the camera's rate and channels: ffprobe reads the track,
// and ffmpeg's decoding of it is the tone.
TEST_F(Recorder, AacIsRecordedAsTheToneInTheAudioTrack)
{
    const struct {
        int rate, channels;
    } cases[] = {{8000, 1}, {16000, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels));
        sink_.reset();
        TestStream s = EncodeBars("JPEG", 96, 64, 60);
        TestStream aac = EncodeToneAac(c.rate, c.channels, 3);
        feed(s, 0, 0);
        e_->call("StartRecord", {});
        auto audio = make_decoder_sink(ctrl(), aac.track);
        ASSERT_TRUE(audio);
        for (size_t second = 0; second < 3; second++) {
            feed(s, 20 * second, 20 * second + 20);
            for (const RtspFrame &f : aac.frames)
                if (f.time_us >= 1000000 * static_cast<int64_t>(second) &&
                    f.time_us < 1000000 * static_cast<int64_t>(second + 1))
                    audio->on_frame(f);
            tick();
        }
        e_->call("StopRecord", {});
        auto names = files();
        ASSERT_EQ(names.size(), 1u);
        const std::string f = local(names[0]);
        const std::string audioProbe = probe(f, "stream=codec_name,sample_rate,channels");
        EXPECT_EQ(audioProbe, "mjpeg\npcm_s16le,8000,1\n");
        SpawnResult pcm =
            spawn({"ffmpeg", "-v", "error", "-i", f, "-map", "0:a", "-f", "s16le", "-"});
        ASSERT_EQ(pcm.status, 0) << pcm.err;
        const std::vector<int16_t> samples = cam_test::samples_of(pcm.out);
        EXPECT_GT(samples.size(), 8000u * 2);
        EXPECT_GE(cam_test::energy_at(samples, 1000), 0.9);
        std::filesystem::remove(f);
    }
}

TEST_F(Recorder, SplitPeriodContinuesInTheNextPartAndANewStartBeginsAtPartZero)
{
    e_->put("VideoSplPeriod", Variant::I4(3));
    TestStream s = EncodeBars("JPEG", 96, 64, 60);
    feed(s, 0, 0); // the sink tells the codec before the start
    e_->call("StartRecord", {});
    for (size_t second = 0; second < 4; second++) {
        feed(s, 15 * second, 15 * second + 15);
        tick();
    }
    e_->call("StopRecord", {});
    auto names = files();
    ASSERT_EQ(names.size(), 2u);
    const std::string base = names[0].substr(0, 20);
    EXPECT_EQ(names[0], base + "_000.avi");
    EXPECT_EQ(names[1], base + "_001.avi");
    // A part holds the period's three seconds of pictures: 45 frames, then 15.
    EXPECT_EQ(probe(local(names[0]), "stream=nb_read_frames"), "45\n");
    EXPECT_EQ(probe(local(names[1]), "stream=nb_read_frames"), "15\n");
    // The stream's rate, in each part.
    EXPECT_EQ(u32_at(cam_test::read_file(local(names[0])), 132), 15u * 10000u);
    EXPECT_EQ(u32_at(cam_test::read_file(local(names[1])), 132), 15u * 10000u);

    // StartRecord while recording ends that file and begins again at 000.
    for (auto &n : names)
        std::filesystem::remove(local(n));
    e_->call("StartRecord", {});
    feed(s, 40, 45);
    e_->call("StartRecord", {});
    feed(s, 45, 50);
    e_->call("StopRecord", {});
    names = files();
    ASSERT_GE(names.size(), 1u);
    for (auto &n : names)
        EXPECT_TRUE(n.ends_with("_000.avi")) << n;
}

// Each part ends at the first key frame at or after its period, counted from
// its own first picture: not a second over, nor short, whatever the phase of
// the timer's seconds against the pictures and however far apart the key
// frames are.
TEST_F(Recorder, EachPartEndsAtTheFirstKeyFrameAtOrAfterItsPeriod)
{
    constexpr int kPeriod = 4;
    e_->put("VideoSplPeriod", Variant::I4(kPeriod));
    for (int gop : {17, 22}) {
        for (int64_t phase_us : {100000, 900000}) {
            SCOPED_TRACE("a key frame every " + std::to_string(gop) + " frames, ticks " +
                         std::to_string(phase_us / 1000) + " ms after a second");
            sink_.reset();
            TestStream s = EncodeBars("H264", 96, 64, 15 * 14, gop);
            feed(s, 0, 0);
            e_->call("StartRecord", {});
            int64_t next_tick = s.frames[0].time_us + phase_us;
            for (size_t i = 0; i < s.frames.size(); i++) {
                while (s.frames[i].time_us >= next_tick) {
                    tick();
                    next_tick += 1000000;
                }
                feed(s, i, i + 1);
            }
            e_->call("StopRecord", {});

            auto names = files();
            ASSERT_EQ(names.size(), 4u) << "14 s in parts of 4 s at least";
            size_t first = 0;
            for (size_t p = 0; p + 1 < names.size(); p++) {
                SCOPED_TRACE(names[p]);
                const size_t n = std::stoul(probe(local(names[p]), "stream=nb_read_frames"));
                // The key frame that opens the next part is the first at or
                // after the period.
                size_t want = first + 1;
                while (!(s.frames[want].key &&
                         s.frames[want].time_us - s.frames[first].time_us >= kPeriod * 1000000))
                    want++;
                EXPECT_EQ(first + n, want);
                first += n;
            }
            for (auto &n : names)
                std::filesystem::remove(local(n));
        }
    }
}

TEST_F(Recorder, JoinedMidGopTheFileStartsWithAKeyFrameThatDecodes)
{
    struct Case {
        const char *codec, *tag, *name;
    } cases[] = {{"H264", "H264", "h264"}, {"MP4V-ES", "XVID", "mpeg4"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.codec);
        sink_.reset();
        TestStream s = EncodeBars(c.codec, 176, 144, 40, 10, Motion::moving);
        feed(s, 0, 5);
        e_->call("StartRecord", {});
        feed(s, 5, 40);
        e_->call("StopRecord", {});
        auto names = files();
        ASSERT_EQ(names.size(), 1u);
        const std::string f = local(names[0]);
        EXPECT_EQ(probe(f, "stream=codec_name,codec_tag_string,nb_read_frames"),
                  std::string(c.name) + "," + c.tag + ",30\n");
        SpawnResult r = spawn({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                               "packet=flags", "-read_intervals", "%+#1", "-of", "csv=p=0", f});
        EXPECT_EQ(r.out.substr(0, 1), "K") << r.out;
        EXPECT_EQ(decode_errors(f), "");
        if (std::string(c.codec) == "H264") {
            // The first chunk opens with the SPS.
            const std::string bytes = cam_test::read_file(f);
            const size_t chunk = bytes.find("00dc");
            ASSERT_NE(chunk, std::string::npos);
            const std::string head = bytes.substr(chunk + 8, 5);
            EXPECT_TRUE(head.substr(0, 4) == std::string("\0\0\0\1", 4) ||
                        head.substr(0, 3) == std::string("\0\0\1", 3));
            EXPECT_TRUE((head[4] & 0x1F) == 7 || (head[3] & 0x1F) == 7);
        }
        std::filesystem::remove(f);
    }
}

// A part of a single picture, recorded before the stream's rate is known,
// still has a rate a reader can play.
TEST_F(Recorder, APartOfOnePictureHasARate)
{
    TestStream s = EncodeBars("JPEG", 96, 64, 1);
    feed(s, 0, 0);
    e_->call("StartRecord", {});
    feed(s, 0, 1);
    e_->call("StopRecord", {});
    auto names = files();
    ASSERT_EQ(names.size(), 1u);
    const std::string f = local(names[0]);
    EXPECT_EQ(probe(f, "stream=nb_read_frames,avg_frame_rate"), "1/1,1\n");
    EXPECT_EQ(u32_at(cam_test::read_file(f), 132), 10000u);
    EXPECT_EQ(decode_errors(f), "");
}

// A camera whose time stamps jump an hour ahead: the gap in the sound is
// bounded silence, not an hour of it on the disk.
TEST_F(Recorder, ATimeStampThatJumpsAnHourWritesBoundedSilence)
{
    TestStream s = EncodeBars("JPEG", 96, 64, 4);
    const int64_t hour = 3600LL * 1000000;
    for (size_t i = 0; i < s.frames.size(); i++)
        s.frames[i].time_us = static_cast<int64_t>(i) * 100000 + (i >= 2 ? hour : 0);
    auto audio = g711_sink();
    RtspFrame block = pcmu_packet(1600);
    feed(s, 0, 0);
    e_->call("StartRecord", {});
    feed(s, 0, 1);
    block.time_us = 0;
    audio->on_frame(block);
    feed(s, 1, 3);
    block.time_us = s.frames[2].time_us;
    audio->on_frame(block);
    feed(s, 3, 4);
    e_->call("StopRecord", {});
    auto names = files();
    ASSERT_EQ(names.size(), 1u);
    const std::string f = local(names[0]);
    EXPECT_LT(std::filesystem::file_size(f), 1000000u) << "the gap was written whole";
    EXPECT_EQ(decode_errors(f), "");
}

TEST_F(Recorder, StartAndStopWithoutAFrameLeavesNoFile)
{
    e_->call("StartRecord", {});
    EXPECT_EQ(files().size(), 1u);
    e_->call("StopRecord", {});
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(ctrl().record.partNumber, 0);
    // StopRecord without a recording does nothing.
    e_->call("StopRecord", {});
    EXPECT_TRUE(files().empty());
}

TEST_F(Recorder, ARefusedFolderReportsAndOffersTheDefault)
{
    struct Case {
        const char *name;
        DWORD level;
        const char *folder;
        const char *caption;
        const char *offered;
    } cases[] = {
        // A folder under a file cannot hold the recording.
        {"not creatable", kIntegrityMedium, "C:\\blocker\\rec", "Directory", "C:\\Users\\viewer"},
        {"low level outside LocalLow", kIntegrityLow, "C:\\Users\\viewer\\Videos",
         "Directory LOW_RID", "C:\\Users\\viewer\\AppData\\LocalLow"},
        {"medium level outside the profile", kIntegrityMedium, "C:\\rec", "Directory MEDIUM_RID",
         "C:\\Users\\viewer"},
    };
    cam_test::write_file(MapWindowsPath("C:\\blocker"), "x");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        said_.clear();
        ctrl().integrityLevel = c.level;
        ctrl().recordDir = c.folder;
        said_.answer = IDYES;
        e_->call("StartRecord", {});
        PumpPending();
        EXPECT_EQ(ctrl().record.recording.load(), 0);
        EXPECT_EQ(ctrl().display.videoStreamOpen.load(), 0);
        ASSERT_EQ(said_.errors.size(), 1u);
        EXPECT_EQ(said_.errors[0], "1282 Could not create recording file.");
        ASSERT_EQ(said_.boxes.size(), 2u); // the error's box, then the question
        EXPECT_EQ(said_.boxes[1],
                  std::string(c.caption) + ": Do you want to change to the default directory?");
        EXPECT_EQ(VariantToString(e_->get("RecordDir")), c.offered);
        EXPECT_EQ(reg_string("RecDir"), c.offered);
        EXPECT_EQ(ctrl().MyEdit_Rec.GetWindowText(), c.offered);
        // The folder the user accepted takes the next recording.
        said_.clear();
        e_->call("StartRecord", {});
        EXPECT_TRUE(said_.errors.empty());
        EXPECT_EQ(ctrl().record.recording.load(), 1);
        int clips = 0;
        for (const auto &e : std::filesystem::directory_iterator(MapWindowsPath(c.offered)))
            clips += e.path().extension() == ".avi";
        EXPECT_EQ(clips, 1);
        e_->call("StopRecord", {});
    }
}

// RLIMIT_FSIZE stands in for a disk that fills up.
TEST_F(Recorder, AFullDiskEndsTheRecordingWithAFileThatPlays)
{
    TestStream s = EncodeBars("JPEG", 176, 144, 200, 10, Motion::moving);
    feed(s, 0, 0);
    e_->call("StartRecord", {});
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 150000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    feed(s, 0, 200);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);

    EXPECT_EQ(ctrl().record.recording.load(), 0);
    EXPECT_EQ(ctrl().display.videoStreamOpen.load(), 0);
    ASSERT_EQ(said_.errors.size(), 1u);
    EXPECT_EQ(said_.errors[0], "1282 Could not create recording file.");
    auto names = files();
    ASSERT_EQ(names.size(), 1u);
    const std::string f = local(names[0]);
    const std::string frames = probe(f, "stream=nb_read_frames");
    EXPECT_GT(std::stoi(frames), 3) << frames;
    EXPECT_LT(std::stoi(frames), 200);
    EXPECT_EQ(decode_errors(f), "");
}

TEST_F(Recorder, ANetworkTimeOutClosesThePartAndTheReconnectionOpensTheNext)
{
    e_->put("NetworkTimeout", Variant::I4(1000));
    e_->put("EnableReconnect", Variant::I4(1));
    TestStream s = EncodeBars("JPEG", 96, 64, 20);
    feed(s, 0, 0);
    e_->call("StartRecord", {});
    feed(s, 0, 10);
    tick(); // frames came this second: no time-out
    tick(); // a quiet second: the time-out, and the reconnection
    EXPECT_EQ(ctrl().record.recording.load(), 1);
    EXPECT_EQ(ctrl().display.videoStreamOpen.load(), 1);
    feed(s, 10, 20);
    e_->call("StopRecord", {});
    auto names = files();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0].ends_with("_000.avi"));
    EXPECT_TRUE(names[1].ends_with("_001.avi"));
    EXPECT_EQ(names[0].substr(0, 20), names[1].substr(0, 20));
    EXPECT_EQ(probe(local(names[1]), "stream=nb_read_frames"), "10\n");

    // Without reconnection the time-out ends the recording for good.
    e_->put("EnableReconnect", Variant::I4(0));
    e_->call("StartRecord", {});
    feed(s, 0, 10);
    tick();
    tick();
    EXPECT_EQ(ctrl().record.recording.load(), 0);
    EXPECT_EQ(ctrl().display.videoStreamOpen.load(), 0);
}

// A part cut by a network time-out stores the rate its frames were made at:
// the outage, during which the file was open without a frame, is no part of
// the time they span.
TEST_F(Recorder, APartCutByANetworkTimeOutKeepsTheStreamsRate)
{
    e_->put("NetworkTimeout", Variant::I4(5000));
    TestStream s = EncodeBars("JPEG", 96, 64, 60); // 15 a second by their stamps
    feed(s, 0, 0);
    e_->call("StartRecord", {});
    for (size_t second = 0; second < 4; second++) {
        feed(s, 15 * second, 15 * second + 15);
        tick();
    }
    for (int quiet = 0; quiet < 5; quiet++)
        tick();
    ASSERT_EQ(ctrl().record.recording.load(), 0);
    auto names = files();
    ASSERT_EQ(names.size(), 1u);
    const std::string f = local(names[0]);
    EXPECT_EQ(probe(f, "stream=nb_read_frames,avg_frame_rate"), "15/1,60\n");
    EXPECT_EQ(u32_at(cam_test::read_file(f), 132), 15u * 10000u);
}

// What the camera sends on its MJPEG profile, in the order a viewer gets it:
// the pictures, 15 a second, each a little after its time; the sound,
// captured in blocks of 200 ms and sent as G.711 when a block is full, in
// RTP packets of at most 1388 bytes (the streaming server's payloader at its
// MTU of 1400), every packet stamped with the time of its first sample. The
// streaming server stamps a block with the time it came (and the blocks
// after it by their samples), so the later packets of a block reach the
// viewer before the pictures of their time; a sender that stamps a block
// with the time of its capture has its sound come a block after the
// pictures of its time. The sound is silent but for a click (10 ms) at
// every whole second of the stamps' time, so a file shows where its sound
// was placed.
struct CameraFeed {
    bool stampedWhenSent = true;
    size_t packetBytes = 1388;      // the most sound in one packet
    int lostFrom = -1, lostTo = -1; // packets that never come
};

struct Arrival {
    int64_t at_us; // when the viewer has it
    bool video;    // else sound
    size_t index;  // the picture's, or the packet's in `packets`
};

std::vector<RtspFrame> camera_sound(const CameraFeed &feed, int64_t until_us,
                                    std::vector<Arrival> *arrivals)
{
    constexpr int64_t kBlock = 1600; // samples: 200 ms
    std::vector<RtspFrame> packets;
    uint32_t jitter = 12345;
    int n = 0;
    int64_t last = 0;
    for (int64_t block = 0; block * kBlock * 125 < until_us; block++) {
        // Sent once its last sample is read, and a little encoding later.
        const int64_t sent = (block + 1) * kBlock * 125 + 5000;
        const int64_t stamp = feed.stampedWhenSent ? sent / 125 : block * kBlock; // samples
        for (int64_t from = 0; from < kBlock; from += static_cast<int64_t>(feed.packetBytes)) {
            const int64_t to = std::min<int64_t>(kBlock, from + feed.packetBytes);
            RtspFrame p;
            p.media = RtspMedia::audio;
            p.codec = "PCMU";
            p.key = true;
            p.time_us = (stamp + from) * 125;
            for (int64_t k = stamp + from; k < stamp + to; k++)
                p.data.push_back(k % 8000 < 80 ? 0x80 : 0xFF); // µ-law: loud, or 0
            // The packets of a block travel together, in order.
            jitter = jitter * 1103515245 + 12345;
            last = std::max(last + 1, sent + 15000 + (jitter >> 16) % 30000);
            if (n < feed.lostFrom || n >= feed.lostTo)
                arrivals->push_back({last, false, packets.size()});
            packets.push_back(std::move(p));
            n++;
        }
    }
    return packets;
}

// Where the clicks begin in 16-bit sound: the first loud sample after
// quiet, in samples from the start.
std::vector<size_t> clicks_in(const std::vector<int16_t> &pcm)
{
    std::vector<size_t> at;
    size_t quiet = SIZE_MAX / 2;
    for (size_t i = 0; i < pcm.size(); i++) {
        if (std::abs(pcm[i]) > 16000) {
            if (quiet >= 800)
                at.push_back(i);
            quiet = 0;
        } else {
            quiet++;
        }
    }
    return at;
}

// A part as ffprobe reads its packets: the pictures' rate and count, the
// flags of the first, and where each stream begins and ends in seconds (-1:
// it has none), by its packets (the header of an audio stream gives ffprobe
// no duration).
struct Span {
    double start = -1, end = -1;
};
struct PartProbe {
    double rate = 0;
    size_t frames = 0;
    std::string firstFlags;
    Span pictures, sound;
};

PartProbe probe_part(const std::string &path)
{
    SpawnResult r = spawn({"ffprobe", "-v", "error", "-show_entries",
                           "stream=codec_type,r_frame_rate:packet=stream_index,dts_time,"
                           "duration_time,flags",
                           "-of", "csv", path});
    PartProbe part;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        int stream = -1, num = 0, den = 0;
        double dts = 0, duration = 0;
        char flags[8] = "";
        if (sscanf(line.c_str(), "packet,%d,%lf,%lf,%7s", &stream, &dts, &duration, flags) == 4) {
            Span &span = stream == 0 ? part.pictures : part.sound;
            if (span.start < 0)
                span.start = dts;
            span.end = dts + duration;
            if (stream == 0 && part.frames++ == 0)
                part.firstFlags = flags;
        } else if (sscanf(line.c_str(), "stream,video,%d/%d", &num, &den) == 2 && den > 0) {
            part.rate = static_cast<double>(num) / den;
        }
    }
    return part;
}

// Ten seconds of the camera's pictures and sound, joined between key frames
// and split every three seconds: the parts together hold every frame from
// the first key frame on, each begins with a key frame and keeps the
// stream's rate, and in each part, the first and the last as well, the
// sound begins and ends with the pictures (ffprobe's start and length of
// the two streams) and every click is heard within 100 ms of the picture of
// its time.
TEST_F(Recorder, ASplitRecordingLosesNoFrameAndKeepsEachPartsSoundWithItsPictures)
{
    struct Case {
        const char *name, *codec;
        CameraFeed feed;
    } cases[] = {
        {"MJPEG", "JPEG", {}},
        {"MJPEG, sound stamped when captured", "JPEG", {false}},
        {"H.264, split at its key frames", "H264", {}},
        {"MJPEG in packets of 64 ms, 192 ms of them lost", "JPEG", {true, 512, 21, 24}},
    };
    e_->put("VideoSplPeriod", Variant::I4(3));
    constexpr size_t kFps = 15, kStart = 5, kSeconds = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sink_.reset();
        TestStream s = EncodeBars(c.codec, 96, 64, kStart + kFps * kSeconds, 10, Motion::moving);
        std::vector<Arrival> arrivals;
        uint32_t jitter = 777;
        int64_t last = 0;
        for (size_t i = 0; i < s.frames.size(); i++) {
            jitter = jitter * 1103515245 + 12345;
            last = std::max(last + 1, s.frames[i].time_us + 15000 + (jitter >> 16) % 30000);
            arrivals.push_back({last, true, i});
        }
        const int64_t stop_us = last;
        const std::vector<RtspFrame> packets = camera_sound(c.feed, stop_us, &arrivals);
        std::stable_sort(arrivals.begin(), arrivals.end(),
                         [](const Arrival &a, const Arrival &b) { return a.at_us < b.at_us; });
        auto audio = g711_sink();
        ASSERT_TRUE(audio);
        feed(s, 0, 0);
        // Joined a few frames before a key frame; every second of the
        // viewer's clock from the start on is a tick.
        int64_t start_us = -1, next_tick = 0;
        for (const Arrival &a : arrivals) {
            if (a.at_us > stop_us)
                break;
            if (start_us < 0 && a.video && a.index == kStart) {
                e_->call("StartRecord", {});
                start_us = a.at_us;
                next_tick = start_us + 1000000;
            }
            while (start_us >= 0 && a.at_us >= next_tick) {
                tick();
                next_tick += 1000000;
            }
            if (a.video)
                feed(s, a.index, a.index + 1);
            else
                audio->on_frame(packets[a.index]);
        }
        e_->call("StopRecord", {});

        auto names = files();
        ASSERT_GE(names.size(), 3u);
        size_t first = kStart; // the part's first picture
        while (!s.frames[first].key)
            first++;
        const size_t firstKey = first;
        for (const std::string &name : names) {
            SCOPED_TRACE(name);
            const std::string f = local(name);
            const PartProbe part = probe_part(f);
            EXPECT_NEAR(part.rate, double{kFps}, kFps * 0.02);
            EXPECT_EQ(part.firstFlags.substr(0, 1), "K");
            const Span &pictures = part.pictures, &sound = part.sound;
            EXPECT_NEAR(sound.start, pictures.start, 0.1) << sound.start << ".." << sound.end;
            EXPECT_NEAR(sound.end, pictures.end, 0.1) << sound.start << ".." << sound.end;
            // Every picture decodes; the sound as 16-bit samples.
            SpawnResult decoded =
                spawn({"ffmpeg", "-v", "error", "-i", f, "-map", "0:v", "-fps_mode", "vfr", "-f",
                       "null", "-", "-map", "0:a", "-f", "s16le", "-"});
            ASSERT_EQ(decoded.status, 0) << decoded.err;
            EXPECT_EQ(decoded.err, "");
            // The clicks, each where the camera's time of the part's first
            // picture says it belongs; the part ends where the next begins.
            const size_t n = part.frames;
            const int64_t from_us = s.frames.at(first).time_us;
            const int64_t to_us =
                first + n < s.frames.size()
                    ? s.frames[first + n].time_us
                    : from_us + static_cast<int64_t>((pictures.end - pictures.start) * 1e6);
            std::vector<int64_t> heard, due;
            for (size_t at : clicks_in(cam_test::samples_of(decoded.out)))
                heard.push_back(from_us + static_cast<int64_t>(at) * 125);
            for (int64_t sec = 1000000; sec < to_us; sec += 1000000)
                if (sec >= from_us)
                    due.push_back(sec);
            ASSERT_EQ(heard.size(), due.size()) << ::testing::PrintToString(heard);
            for (size_t k = 0; k < heard.size(); k++)
                EXPECT_NEAR(heard[k], due[k], 100000) << "click " << k;
            first += n;
            std::filesystem::remove(f);
        }
        EXPECT_EQ(first, s.frames.size()) << "from frame " << firstKey;
    }
}

} // namespace
