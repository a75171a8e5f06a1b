// Recorder: clips and snapshots made from a record queue filled on a
// simulated clock (each frame stamped with its capture time, one recorder
// pass per pushed frame as the control thread would run it). ffprobe,
// ffmpeg and djpeg judge what lands in /tmp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <avpump/ctrl.h>
#include <avpump/recorder.h>
#include <avpump/thread.h>
#include <cambase/base.h>
#include <cam_test/root.h>
#include <cam_test/util.h>
#include <cam_test/skip.h>

namespace
{

namespace fs = std::filesystem;

constexpr int BLOCK_BYTES = 3200; /* the audio thread's 200 ms blocks */
constexpr double BLOCK_S = 0.2;

/* The scene: bright in even seconds, dark in odd ones; the sound is a tone
 * in the bright seconds and silence in the dark ones, so the two can be
 * matched in what ffmpeg decodes. */
bool bright_at(double t)
{
    return ((long)std::floor(t)) % 2 == 0;
}

std::string jpeg_picture(int w, int h, bool bright, bool noise, int quality)
{
    std::vector<uint8_t> rgb((size_t)w * h * 3, bright ? 220 : 30);
    if (noise) {
        unsigned seed = 12345u + (unsigned)bright;
        for (auto &v : rgb)
            v = (uint8_t)((seed = seed * 1103515245u + 12345u) >> 16);
    }
    tjhandle tj = tjInitCompress();
    unsigned char *out = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, quality, 0);
    std::string s((const char *)out, size);
    tjFree(out);
    tjDestroy(tj);
    return s;
}

/* One 200 ms block of PCM that ends at time end. */
std::string pcm_block(double end)
{
    std::string s(BLOCK_BYTES, '\0');
    double first = end - BLOCK_S;
    for (int i = 0; i < BLOCK_BYTES / 2; i++) {
        double t = first + i / 8000.0;
        int16_t v = bright_at(t) ? (int16_t)(8000 * std::sin(2 * M_PI * 1000 * t)) : 0;
        memcpy(&s[(size_t)i * 2], &v, 2);
    }
    return s;
}

/* H.264 frames as the camera's encoder gives them: Annex B, baseline, one
 * key frame (with its parameter sets) every gop frames. */
class H264Source
{
  public:
    H264Source(int w, int h, int fps, int gop)
    {
        const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
        if (!codec)
            return;
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->width = w;
        ctx_->height = h;
        ctx_->time_base = AVRational{1, fps};
        ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx_->gop_size = gop;
        ctx_->max_b_frames = 0;
        ctx_->thread_count = 1;
        av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
        av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
        av_opt_set(ctx_->priv_data, "x264-params", "scenecut=0", 0);
        if (avcodec_open2(ctx_, codec, nullptr) < 0)
            avcodec_free_context(&ctx_);
        frame_ = av_frame_alloc();
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = w;
        frame_->height = h;
        av_frame_get_buffer(frame_, 0);
        pkt_ = av_packet_alloc();
    }
    ~H264Source()
    {
        av_packet_free(&pkt_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }
    bool ok() const { return ctx_ != nullptr; }
    /* The next frame: its bytes and key flag. */
    std::string encode(bool bright, int *key)
    {
        av_frame_make_writable(frame_);
        for (int p = 0; p < 3; p++) {
            int rows = p ? ctx_->height / 2 : ctx_->height;
            for (int y = 0; y < rows; y++)
                memset(frame_->data[p] + (size_t)y * frame_->linesize[p],
                       p ? 128 : (bright ? 220 : 30), (size_t)frame_->linesize[p]);
        }
        frame_->pts = n_++;
        avcodec_send_frame(ctx_, frame_);
        std::string s;
        *key = 0;
        while (avcodec_receive_packet(ctx_, pkt_) == 0) {
            s.append((const char *)pkt_->data, (size_t)pkt_->size);
            *key |= (pkt_->flags & AV_PKT_FLAG_KEY) != 0;
            av_packet_unref(pkt_);
        }
        return s;
    }

  private:
    AVCodecContext *ctx_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *pkt_ = nullptr;
    int64_t n_ = 0;
};

RecorderParam settings(int type)
{
    RecorderParam s = {};
    s.VideoType = type;
    s.AudioType = AUDIO_CODEC_PCM;
    s.AudioEna = 1;
    s.IncludePreTrigger = 1;
    s.PreTriggerSize = 5;
    s.IncludePostTrigger = 1;
    s.PostTriggerSize = 15;
    s.BestEffortDuration = 15;
    s.MaxFileSize = 2048 * 1024;
    s.fps = type == VIDEO_CODEC_MJPEG ? 2 : 30;
    s.profile_fps = type == VIDEO_CODEC_MJPEG ? 15 : 30;
    s.gop = 60;
    s.width = 160;
    s.height = 120;
    return s;
}

/* The recorder, its queue and the simulated clock of one test. */
struct Recording {
    cam_test::TempRoot root;
    FrameQueue q;
    RecorderState rs = {};
    RecorderParam set;
    struct timeval base = {};
    int event_fd = -1;
    std::string out; /* what the recorder printed */

    explicit Recording(int type) : set(settings(type))
    {
        setenv("CAM_SYSLOG_FILE", root.path("/syslog").c_str(), 1);
        frame_queue_init(&q);
        q.limit = 64u << 20;
        ctrl_state_clear();
        rs.settings = set;
        gettimeofday(&base, nullptr);
        base.tv_sec -= 100;
        base.tv_usec = 0;
        mkfifo(root.path("/tmp/event").c_str(), 0666);
        event_fd = open(root.path("/tmp/event").c_str(), O_RDONLY | O_NONBLOCK);
    }
    ~Recording()
    {
        avi_close(rs.clip);
        frame_queue_destroy(&q);
        if (event_fd >= 0)
            close(event_fd);
    }

    struct timeval at(double t) const
    {
        long long us = (long long)base.tv_sec * 1000000LL + (long long)std::llround(t * 1e6);
        return timeval{(time_t)(us / 1000000), (suseconds_t)(us % 1000000)};
    }
    void push(int type, int key, int seq, const std::string &data, double t)
    {
        Frame *f = frame_push(&q, type, key, seq, data.data(), data.size());
        ASSERT_NE(f, nullptr);
        f->time = at(t); /* the capture time on the simulated clock */
    }
    void pass(double t)
    {
        struct timeval now = at(t);
        out += cam_test::printed([&] { record_loop_at(&rs, &q, &set, &now); });
    }
    std::string events()
    {
        char buf[256];
        ssize_t n = read(event_fd, buf, sizeof buf);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }
    /* The clips in /tmp. */
    std::vector<std::string> clips(const std::string &dir = "/tmp") const
    {
        std::vector<std::string> v;
        for (auto &e : fs::directory_iterator(root.path(dir)))
            if (e.path().extension() == ".avi")
                v.push_back(e.path().string());
        return v;
    }
};

/* A source of video and audio frames in capture order: video at fps from
 * time 0 (skipping the pictures in drop), audio blocks ending at
 * audio_offset + 0.2 k. pass() runs after every frame; trigger() at
 * trigger_at. Runs until the recording has ended or until t_end. */
struct Feed {
    int fps = 2;
    double audio_offset = 0.07;
    bool audio = true;
    double t_end = 60;
    double trigger_at = 20;
    std::set<int> drop;
    std::function<std::string(int n, double t, int *key)> video;
    std::function<void()> trigger;
    std::function<void(double t)> on_time; /* before each frame */

    void run(Recording &r, int type)
    {
        int vn = 0, an = 1;
        bool triggered = false;
        for (;;) {
            double tv = (double)vn / fps;
            double ta = audio ? audio_offset + BLOCK_S * an : 1e9;
            double t = std::min(tv, ta);
            if (t > t_end)
                return;
            if (!triggered && t >= trigger_at) {
                trigger();
                triggered = true;
            }
            if (on_time)
                on_time(t);
            if (tv <= ta) {
                /* A dropped picture was never captured: the encoder
                 * does not see it either. */
                int key = 1;
                if (!drop.count(vn)) {
                    std::string data = video(vn, tv, &key);
                    r.push(type, key, vn + 1, data, tv);
                }
                vn++;
            } else {
                r.push(FRAME_TYPE_PCM, 1, 0, pcm_block(ta), ta);
                an++;
            }
            r.pass(t);
            if (triggered && r.rs.state == RECORDER_IDLE && r.rs.frames > 0)
                return;
        }
    }
};

SpawnResult probe(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions o;
    o.timeout_ms = 60000;
    return spawn(argv, o);
}

std::string stream_info(const std::string &clip, const char *sel)
{
    return probe({"-select_streams", sel, "-show_entries",
                  "stream=codec_name,codec_tag_string,sample_rate,channels,r_frame_rate", "-of",
                  "default=nw=1", clip})
        .out;
}

struct Packet {
    char kind; /* 'v' or 'a' */
    double dts;
    int size;
    bool key;
};

std::vector<Packet> packets(const std::string &clip)
{
    std::vector<Packet> v;
    std::istringstream in(
        probe({"-show_entries", "packet=codec_type,dts_time,size,flags", "-of", "csv=p=0", clip})
            .out);
    std::string line;
    while (std::getline(in, line)) {
        std::stringstream ls(line);
        std::string type, dts, size, flags;
        std::getline(ls, type, ',');
        std::getline(ls, dts, ',');
        std::getline(ls, size, ',');
        std::getline(ls, flags, ',');
        if (type.empty() || dts.empty() || dts == "N/A")
            continue;
        v.push_back(
            {type[0], std::stod(dts), std::stoi(size), flags.find('K') != std::string::npos});
    }
    return v;
}

/* ffmpeg's complaints while decoding the whole clip. */
std::string decode_errors(const std::string &clip)
{
    SpawnOptions o;
    o.timeout_ms = 60000;
    SpawnResult r = spawn({"ffmpeg", "-nostdin", "-v", "error", "-i", clip, "-f", "null", "-"}, o);
    return r.status == 0 ? r.err : "exit " + std::to_string(r.status) + ": " + r.err;
}

/* Times (s) in the clip where the picture turns bright or dark, as a player
 * shows it at a constant frame rate. */
std::vector<double> picture_changes(const std::string &clip, int fps)
{
    SpawnOptions o;
    o.timeout_ms = 60000;
    SpawnResult r = spawn({"ffmpeg", "-nostdin", "-v", "error", "-i", clip, "-map", "0:v", "-vf",
                           "scale=4:4,format=gray", "-fps_mode", "cfr", "-r", std::to_string(fps),
                           "-f", "rawvideo", "-"},
                          o);
    std::vector<double> v;
    int prev = -1;
    size_t frames = r.out.size() / 16; /* 4x4 grey pictures */
    for (size_t n = 0; n < frames; n++) {
        int b = (unsigned char)r.out[n * 16 + 5] > 128;
        if (prev >= 0 && b != prev)
            v.push_back((double)n / fps);
        prev = b;
    }
    return v;
}

/* Times (s) in the clip where the tone starts or stops. */
std::vector<double> sound_changes(const std::string &clip)
{
    SpawnOptions o;
    o.timeout_ms = 60000;
    SpawnResult r = spawn(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", clip, "-map", "0:a", "-f", "s16le", "-"}, o);
    std::vector<double> v;
    const size_t win = 40; /* 5 ms */
    int prev = -1;
    for (size_t i = 0; (i + win) * 2 <= r.out.size(); i += win) {
        long long e = 0;
        for (size_t k = 0; k < win; k++) {
            int16_t s;
            memcpy(&s, &r.out[(i + k) * 2], 2);
            e += std::abs((int)s);
        }
        int on = e / (long long)win > 1000;
        if (prev >= 0 && on != prev)
            v.push_back((double)i / 8000.0);
        prev = on;
    }
    return v;
}

std::string base_name(const std::string &p)
{
    return fs::path(p).filename().string();
}

/* The clip helpers: empty frames for the whole intervals between two
 * times, and a clip's video rate rewritten in place; ffprobe judges. */
TEST(AviHelpers, FillFramesAndPatchRate)
{
    cam_test::TempRoot root;
    AviClip *clip = avi_open("/tmp/fill.avi");
    ASSERT_NE(clip, nullptr);
    int v = -1;
    ASSERT_EQ(avi_add_video(clip, VIDEO_CODEC_MJPEG, 1000000, 40000, 10000, 160, 120, &v), 0);
    ASSERT_EQ(avi_write_header(clip), 0);
    std::string pic = jpeg_picture(160, 120, true, false, 80);
    ASSERT_EQ(avi_write_frame(clip, v, 1, pic.data(), pic.size()), 0);
    struct Case {
        long from_ms, to_ms;
        int frames;
    } cases[] = {
        {0, 250, 0},                    /* one interval: nothing to fill */
        {0, 251, 1},                    /* just longer: one whole interval */
        {1000, 1999, 3},                /* three whole intervals, the fourth not whole */
        {0, 1000, 4},    {500, 400, 0}, /* backwards */
    };
    int filled = 0;
    for (const Case &c : cases) {
        struct timeval a = {c.from_ms / 1000, c.from_ms % 1000 * 1000};
        struct timeval b = {c.to_ms / 1000, c.to_ms % 1000 * 1000};
        EXPECT_EQ(avi_fill_frames(clip, v, 4, &a, &b), c.frames) << c.from_ms << "-" << c.to_ms;
        filled += c.frames;
    }
    ASSERT_EQ(avi_write_frame(clip, v, 1, pic.data(), pic.size()), 0);
    ASSERT_EQ(avi_close(clip), 0);

    std::string path = root.path("/tmp/fill.avi");
    /* The second picture sits after every filled frame. */
    std::vector<Packet> pics;
    for (const Packet &k : packets(path))
        if (k.size > 0)
            pics.push_back(k);
    ASSERT_EQ(pics.size(), 2u);
    EXPECT_DOUBLE_EQ(pics[0].dts, 0.0);
    EXPECT_DOUBLE_EQ(pics[1].dts, (filled + 1) * 0.25);
    EXPECT_NE(stream_info(path, "v").find("r_frame_rate=4/1"), std::string::npos);

    EXPECT_EQ(avi_patch_rate("/tmp/fill.avi", 2, 25), 0);
    EXPECT_NE(stream_info(path, "v").find("r_frame_rate=25/2"), std::string::npos)
        << stream_info(path, "v");
    EXPECT_EQ(decode_errors(path), "");

    cam_test::write_file(root.path("/tmp/short.avi"), std::string(1023, 'x'));
    EXPECT_EQ(avi_patch_rate("/tmp/short.avi", 1, 1), -1) << "shorter than 1024 bytes";
    cam_test::write_file(root.path("/tmp/novids.avi"), std::string(2048, 'x'));
    EXPECT_EQ(avi_patch_rate("/tmp/novids.avi", 1, 1), -1) << "no video stream header";
    EXPECT_EQ(cam_test::read_file(root.path("/tmp/novids.avi")), std::string(2048, 'x'));
    EXPECT_EQ(avi_patch_rate("/tmp/missing.avi", 1, 1), -1);
}

/* MJPEG at 2 fps with PCM; "bufferRecord" after 20 s with pre-trigger 5 and
 * best effort 15: the search starts 7 s back, the clip is 15 s from its
 * first key frame. */
TEST(RecorderClip, BufferedMjpegWithPcm)
{
    Recording r(VIDEO_CODEC_MJPEG);
    Feed feed;
    feed.video = [](int, double t, int *key) {
        *key = 1;
        return jpeg_picture(160, 120, bright_at(t), false, 80);
    };
    feed.trigger = [] { ctrl_state.buffer_rec++; };
    feed.run(r, VIDEO_CODEC_MJPEG);

    ASSERT_EQ(r.rs.state, RECORDER_IDLE) << r.out;
    std::vector<std::string> clips = r.clips();
    ASSERT_EQ(clips.size(), 1u) << r.out;
    EXPECT_TRUE(std::regex_match(base_name(clips[0]), std::regex("[0-9]{13}\\.avi")));
    EXPECT_FALSE(fs::exists(r.root.path("/tmp/tmp.rec")));
    EXPECT_EQ(r.events(), "recordReady");
    EXPECT_NE(r.out.find("record start"), std::string::npos);
    EXPECT_NE(r.out.find("record finish"), std::string::npos);

    std::string v = stream_info(clips[0], "v");
    EXPECT_NE(v.find("codec_name=mjpeg"), std::string::npos) << v;
    EXPECT_NE(v.find("codec_tag_string=MJPG"), std::string::npos) << v;
    EXPECT_NE(v.find("r_frame_rate=2/1"), std::string::npos) << v;
    std::string a = stream_info(clips[0], "a");
    EXPECT_NE(a.find("codec_name=pcm_s16le"), std::string::npos) << a;
    EXPECT_NE(a.find("sample_rate=8000"), std::string::npos) << a;
    EXPECT_NE(a.find("channels=1"), std::string::npos) << a;

    std::vector<Packet> p = packets(clips[0]);
    std::vector<Packet> video;
    double audio_end = 0;
    for (auto &k : p) {
        if (k.kind == 'v')
            video.push_back(k);
        else
            audio_end = std::max(audio_end, k.dts + k.size / 16000.0);
    }
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video[0].key);
    /* 13.0 s to 27.5 s of the feed: thirty pictures, 15 s. */
    EXPECT_EQ(video.size(), 30u);
    EXPECT_NEAR(video.back().dts + 0.5, 15.0, 0.01);
    EXPECT_NEAR(audio_end, 15.0, 0.25);
    /* The first picture is the one taken 7 s before the trigger (13 s:
     * dark), and picture and sound change together. */
    std::vector<double> pic = picture_changes(clips[0], 2);
    ASSERT_FALSE(pic.empty());
    EXPECT_DOUBLE_EQ(pic[0], 1.0);
    EXPECT_EQ(decode_errors(clips[0]), "");
}

/* H.264 at 30 fps, GOP 60: the search starts 8 s back and waits for a key
 * frame; lost pictures are padded, so sound and picture stay together. */
TEST(RecorderClip, BufferedH264StaysInStepWithSound)
{
    H264Source src(160, 120, 30, 60);
    if (!src.ok())
        GTEST_SKIP() << "no libx264 encoder in libavcodec";
    Recording r(VIDEO_CODEC_H264);
    Feed feed;
    feed.fps = 30;
    feed.audio_offset = 0.13;
    /* The search starts 8 s back (pre-trigger 5, GOP 60 / 30 fps = 2, and 1),
     * at 13.5 s: the first key frame is at 14 s (7 s back would give 16 s). */
    feed.trigger_at = 21.5;
    feed.drop = {490, 491, 492, 493, 494, 495, 496, 610, 611};
    feed.video = [&](int, double t, int *key) { return src.encode(bright_at(t), key); };
    feed.trigger = [] { ctrl_state.buffer_rec++; };
    feed.run(r, VIDEO_CODEC_H264);

    std::vector<std::string> clips = r.clips();
    ASSERT_EQ(clips.size(), 1u) << r.out;
    EXPECT_NE(r.out.find("write fake frame 7"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cur=498, pre=490"), std::string::npos) << r.out;
    std::string v = stream_info(clips[0], "v");
    EXPECT_NE(v.find("codec_name=h264"), std::string::npos) << v;
    EXPECT_NE(v.find("codec_tag_string=H264"), std::string::npos) << v;
    std::vector<Packet> p = packets(clips[0]);
    auto first_video =
        std::find_if(p.begin(), p.end(), [](const Packet &k) { return k.kind == 'v'; });
    ASSERT_NE(first_video, p.end());
    EXPECT_TRUE(first_video->key);
    EXPECT_EQ(decode_errors(clips[0]), "");

    /* 14 s (bright) to 29 s of the feed: the picture first turns dark at
     * 1 s, then every second; the sound follows within 100 ms. */
    std::vector<double> pic = picture_changes(clips[0], 30);
    std::vector<double> snd = sound_changes(clips[0]);
    ASSERT_GE(pic.size(), 13u);
    EXPECT_NEAR(pic[0], 1.0, 0.04);
    ASSERT_EQ(pic.size(), snd.size());
    for (size_t i = 0; i < pic.size(); i++)
        EXPECT_NEAR(pic[i], snd[i], 0.1) << "change " << i;
}

/* MaxFileSize 2048 KB: the clip ends at the first frame fetched after
 * 2,097,152 bytes have been taken. */
TEST(RecorderClip, StopsAtMaxFileSize)
{
    Recording r(VIDEO_CODEC_MJPEG);
    r.set.AudioEna = 0;
    r.set.BestEffortDuration = 120;
    r.rs.settings = r.set;
    std::string bright = jpeg_picture(320, 240, true, true, 95);
    std::string dark = jpeg_picture(320, 240, false, true, 95);
    Feed feed;
    feed.audio = false;
    feed.t_end = 200;
    feed.video = [&](int, double t, int *key) {
        *key = 1;
        return bright_at(t) ? bright : dark;
    };
    feed.trigger = [] { ctrl_state.normal_rec++; };
    feed.run(r, VIDEO_CODEC_MJPEG);

    std::vector<std::string> clips = r.clips();
    ASSERT_EQ(clips.size(), 1u) << r.out;
    std::vector<Packet> p = packets(clips[0]);
    ASSERT_GE(p.size(), 2u);
    long long total = 0;
    for (auto &k : p)
        total += k.size;
    EXPECT_GE(total, 2097152);
    EXPECT_LT(total - p.back().size, 2097152);
    EXPECT_EQ(r.events(), "recordReady");
    EXPECT_EQ(decode_errors(clips[0]), "");
}

/* "pic_normalRecord": one JPEG file a picture, each whole. The pictures
 * are all queued before the one pass, so that each file's name (its second
 * on the display clock) is its own. */
TEST(RecorderSnapshots, EveryPictureDecodes)
{
    Recording r(VIDEO_CODEC_MJPEG);
    r.set.BestEffortDuration = 3;
    r.rs.settings = r.set;
    for (int n = 0; n < 60; n++) {
        double t = n / 2.0;
        r.push(VIDEO_CODEC_MJPEG, 1, n + 1, jpeg_picture(160, 120, bright_at(t), true, 70), t);
        r.push(FRAME_TYPE_PCM, 1, 0, pcm_block(t + 0.1), t + 0.1);
    }
    ctrl_state.pic_normal_rec++;
    r.pass(20);

    EXPECT_EQ(r.rs.state, RECORDER_IDLE) << r.out;
    EXPECT_EQ(r.events(), "recordReady");
    std::vector<std::string> pics;
    for (auto &e : fs::directory_iterator(r.root.path("/tmp/pic")))
        pics.push_back(e.path().string());
    /* 20.0 s to 22.5 s at 2 fps. */
    EXPECT_EQ(pics.size(), 6u) << r.out;
    for (auto &pic : pics) {
        EXPECT_TRUE(std::regex_match(base_name(pic), std::regex("[0-9]{13}\\.jpg"))) << pic;
        SpawnResult d = spawn({"djpeg", "-outfile", "/dev/null", pic});
        EXPECT_EQ(d.status, 0) << pic << ": " << d.err;
        EXPECT_EQ(d.err, "") << pic;
    }
    EXPECT_TRUE(r.clips().empty());
}

/* Snapshots of an H.264 recorder: the trigger is consumed, nothing more;
 * a clip trigger of the same pass still starts its clip. */
TEST(RecorderSnapshots, RefusedForH264)
{
    Recording r(VIDEO_CODEC_H264);
    ctrl_state.pic_normal_rec++;
    r.pass(1);
    EXPECT_EQ(r.rs.state, RECORDER_IDLE);
    EXPECT_EQ(ctrl_state.pic_normal_rec_seen.load(), 1);
    ctrl_state.normal_rec++;
    ctrl_state.pic_buffer_rec++;
    r.pass(2);
    EXPECT_EQ(r.rs.state, RECORDER_RECORDING);
    EXPECT_EQ(r.rs.video, 1);
    EXPECT_NE(cam_test::read_file(r.root.path("/syslog")).find("record_loopj: Error format."),
              std::string::npos);
    EXPECT_FALSE(fs::exists(r.root.path("/tmp/pic")));
}

/* A settings change mid-clip discards it: no file, no event. */
TEST(RecorderClip, SettingsChangeDiscardsTheClip)
{
    Recording r(VIDEO_CODEC_MJPEG);
    Feed feed;
    feed.video = [](int, double t, int *key) {
        *key = 1;
        return jpeg_picture(160, 120, bright_at(t), false, 80);
    };
    feed.trigger = [] { ctrl_state.buffer_rec++; };
    feed.on_time = [&](double t) {
        if (t >= 25 && r.set.MaxFileSize == 2048 * 1024)
            r.set.MaxFileSize = 1024 * 1024; /* "reConfig" brought a new size */
    };
    feed.t_end = 30;
    feed.run(r, VIDEO_CODEC_MJPEG);

    EXPECT_EQ(r.rs.state, RECORDER_IDLE);
    EXPECT_FALSE(fs::exists(r.root.path("/tmp/tmp.rec")));
    EXPECT_TRUE(r.clips().empty());
    EXPECT_EQ(r.events(), "");
    EXPECT_NE(cam_test::read_file(r.root.path("/syslog")).find("AVI reconfig."), std::string::npos);
}

/* No key frame ever: the recording gives up, leaves nothing behind and logs
 * why, whether pictures came without a key frame or none reached the
 * recorder because its pre-trigger flag is absent. */
TEST(RecorderClip, GivesUpWithoutKeyFrameAndSaysWhy)
{
    for (bool flagged : {true, false}) {
        SCOPED_TRACE(flagged ? "pictures without a key frame" : "no pre-trigger flag");
        Recording r(VIDEO_CODEC_H264);
        daemon_state.prebuffer = flagged ? 1 : 0;
        ctrl_state.normal_rec++;
        std::string junk(1000, 'x');
        for (int n = 0; n < 30 * 26; n++) {
            double t = n / 30.0;
            if (flagged)
                r.push(VIDEO_CODEC_H264, 0, n + 1, junk, t);
            r.pass(t);
        }
        EXPECT_EQ(r.rs.state, RECORDER_IDLE) << r.out;
        EXPECT_FALSE(fs::exists(r.root.path("/tmp/tmp.rec")));
        EXPECT_EQ(r.events(), "");
        const std::string log = cam_test::read_file(r.root.path("/syslog"));
        EXPECT_NE(log.find(flagged ? "record: no clip: no key frame came within"
                                   : "record: no clip: video reaches the recorder only while "
                                     "/tmp/venc_info/prebuffer exists"),
                  std::string::npos)
            << log;
    }
    daemon_state.prebuffer = 0;
}

/* Runs body in a child with its own mount namespace and a tmpfs (mount
 * options opts) over the root's /tmp; the child's exit status is returned,
 * or -1 when such a file system cannot be made here. */
int with_private_tmp(const std::string &tmp, const std::string &opts,
                     const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", tmp.c_str(), "tmpfs", 0, ("size=" + opts).c_str()) != 0)
            _exit(100);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status))
        return 200;
    return WEXITSTATUS(status) == 100 ? -1 : WEXITSTATUS(status);
}

/* /tmp that cannot be written: "stop record", and the recorder takes the
 * next trigger as usual. A file system that fills up mid-clip: the clip is
 * kept up to its last whole frame, playable, and announced as cut. */
TEST(RecorderClip, UnwritableAndFullTmp)
{
    Recording r(VIDEO_CODEC_MJPEG);
    std::string tmp = r.root.path("/tmp");
    std::string keep = r.root.path("/keep");
    fs::create_directories(keep);

    int st = with_private_tmp(tmp, "64k", [&] {
        if (mount(nullptr, tmp.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return 101;
        ctrl_state.normal_rec++;
        r.pass(1);
        if (r.out.find("stop record") == std::string::npos || r.rs.state != RECORDER_IDLE)
            return 1;
        r.out.clear();
        ctrl_state.normal_rec++; /* the next trigger is taken */
        r.pass(2);
        return r.out.find("record start") == std::string::npos ? 2 : 0;
    });
    if (st < 0)
        CAM_SKIP_WITHOUT_NAMESPACE()
            << "a private tmpfs cannot be mounted here (needs CAP_SYS_ADMIN)";
    EXPECT_EQ(st, 0);

    st = with_private_tmp(tmp, "160k", [&] {
        mkfifo((tmp + "/event").c_str(), 0666);
        int ev = open((tmp + "/event").c_str(), O_RDONLY | O_NONBLOCK);
        Feed feed;
        feed.video = [](int, double t, int *key) {
            *key = 1;
            return jpeg_picture(160, 120, bright_at(t), true, 90);
        };
        feed.trigger = [] { ctrl_state.normal_rec++; };
        feed.run(r, VIDEO_CODEC_MJPEG);
        char buf[64] = {};
        ssize_t n = read(ev, buf, sizeof buf - 1);
        cam_test::write_file(keep + "/event", n > 0 ? std::string(buf, (size_t)n) : "");
        cam_test::write_file(keep + "/out", r.out);
        for (auto &e : fs::directory_iterator(tmp))
            if (e.is_regular_file())
                fs::copy(e.path(), keep + "/" + e.path().filename().string());
        return r.rs.state == RECORDER_IDLE ? 0 : 3;
    });
    EXPECT_EQ(st, 0);
    std::string out = cam_test::read_file(keep + "/out");
    EXPECT_EQ(cam_test::read_file(keep + "/event"), "recordCut") << out;
    EXPECT_FALSE(fs::exists(keep + "/tmp.rec"));
    std::vector<std::string> clips = r.clips("/keep");
    ASSERT_EQ(clips.size(), 1u) << out;
    std::vector<Packet> p = packets(clips[0]);
    int video = 0;
    for (auto &k : p)
        video += k.kind == 'v' && k.size > 0;
    EXPECT_GE(video, 3) << out;
    EXPECT_LT(video, 30) << out;
    EXPECT_EQ(decode_errors(clips[0]), "");
}

} // namespace
