// The audio thread one pass at a time, on the simulated /dev/dsp1, against a
// real spookd in test mode: the records each codec sends and at what rate,
// the AMR stream decoded by ffmpeg, reconfiguration and its one server
// restart, audio off, the /tmp/audio_pipe tap, the push area against a
// hostile count, and the AMR encoder's homing reset.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <avparam/dbcache.h>
#include <avpump/audio.h>
#include <avpump/ctrl.h>
#include <avpump/frame_queue.h>
#include <avpump/thread.h>
#include <cambase/base.h>
#include <nvram/nvram.h>
#include <cam_test/spookd_harness.h>
#include <cam_test/tone.h>

using spookd_test::field;
using spookd_test::lines_of;
using spookd_test::Spookd;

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

/* A 16-bit mono 8000 Hz WAV file around pcm. */
std::string wav_of(const std::string &pcm)
{
    return "RIFF" + le32(36 + (unsigned)pcm.size()) + "WAVEfmt " + le32(16) + le16(1) + le16(1) +
           le32(8000) + le32(16000) + le16(2) + le16(16) + "data" + le32((unsigned)pcm.size()) +
           pcm;
}

class AudioTest : public ::testing::Test
{
  protected:
    cam_test::TempRoot root;
    AudioThread t{};
    bool started = false;

    void SetUp() override
    {
        spookd_test::use_private_ipc_keys();
        setenv("CAM_SYSLOG_FILE", root.path("/syslog.txt").c_str(), 1);
        nvram_close();
        db_flush("*");
        daemon_state_clear();
        ctrl_state_clear();
        frame_queue_init(&record_queue);
        source("source=tone\nfreq=1000\nlevel=8000\n");
        nvram_set("AudioSource.A0.AudioEncoding", "g711");
        nvram_set("Properties.Audio.Audio", "yes");
        nvram_set("Audio.A0.Enabled", "yes");
    }
    void TearDown() override
    {
        stop();
        frame_queue_destroy(&record_queue);
        int shm = shmget(cam_ipc_key(AUDIO_PUSH_SHM_KEY), 0, 0);
        if (shm >= 0)
            shmctl(shm, IPC_RMID, nullptr);
        int sem = semget(cam_ipc_key(AUDIO_PUSH_SEM_KEY), 0, 0);
        if (sem >= 0)
            semctl(sem, 0, IPC_RMID);
        db_flush("*");
        nvram_close();
        unsetenv("CAM_SYSLOG_FILE");
    }
    void source(const std::string &text)
    {
        cam_test::write_file(root.path("/sim/dsp/source"), text);
    }
    void setting(const char *key, const char *value)
    {
        nvram_set(key, value);
        db_flush("*");
    }
    void start()
    {
        ASSERT_EQ(audio_init(&t, "Aud"), 0);
        ASSERT_EQ(audio_init2(&t, "Aud"), 0);
        started = true;
    }
    void stop()
    {
        if (!started)
            return;
        audio_after(&t);
        audio_final(&t);
        started = false;
    }
    void pass()
    {
        audio_reconfig(&t);
        audio_read(&t);
        audio_pcm_out(&t);
        audio_link(&t);
        audio_encode(&t);
        audio_push_send(&t);
    }
    void passes(int n)
    {
        for (int i = 0; i < n; i++)
            pass();
    }
    /* The record lengths a call got, in order. */
    static std::vector<long> lengths(const Spookd &d, int call)
    {
        std::vector<long> out;
        for (const std::string &l : lines_of(d.log(call), "audio"))
            out.push_back(field(l, "length"));
        return out;
    }
    /* ffmpeg's decoding of a file to 16-bit samples at 8000 Hz. */
    std::vector<int16_t> ffmpeg_decode(const std::vector<std::string> &input_opts,
                                       const std::string &file)
    {
        std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
        argv.insert(argv.end(), input_opts.begin(), input_opts.end());
        std::string out = root.path("/decoded.raw");
        for (const char *a : {"-i", file.c_str(), "-f", "s16le", "-ac", "1", "-ar", "8000"})
            argv.emplace_back(a);
        argv.push_back(out);
        SpawnResult r = spawn(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        return cam_test::samples_of(cam_test::read_file(out));
    }
};

TEST_F(AudioTest, G711AndAmrRecordsAtTheDeviceRateAndTheAmrDecodes)
{
    Spookd d(root);
    ASSERT_TRUE(d.start());
    /* Paced by the device, which makes its sound from its open on: the
     * time counts from before the start, which opens it, or what a slow
     * start let it make would shorten the wait. */
    auto t0 = Clock::now();
    start();
    passes(15);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(ms, 15 * 200 - 50);
    ASSERT_TRUE(spookd_test::wait_until([&] { return d.stats(202)["audio"] == 150; }));
    ASSERT_TRUE(spookd_test::wait_until([&] { return d.stats(201)["audio"] == 15; }));
    EXPECT_EQ(lengths(d, 201), std::vector<long>(15, 1600));
    EXPECT_EQ(lengths(d, 202), std::vector<long>(150, 14)); /* 0xF0 and a 13-byte frame */

    /* The AMR records are the request byte and a storage frame: with the
     * file header they make an AMR file ffmpeg plays. */
    std::string amr = d.bytes(202), file = "#!AMR\n";
    ASSERT_EQ(amr.size(), 150u * 14);
    for (size_t i = 0; i < amr.size(); i += 14) {
        ASSERT_EQ((uint8_t)amr[i], 0xF0);
        ASSERT_EQ((uint8_t)amr[i + 1], 0x04) << "a 4.75 kbit/s speech frame, quality bit set";
        file += amr.substr(i + 1, 13);
    }
    cam_test::write_file(root.path("/a.amr"), file);
    std::vector<int16_t> pcm = ffmpeg_decode({}, root.path("/a.amr"));
    EXPECT_EQ(pcm.size(), 150u * 160);
    EXPECT_GE(cam_test::energy_at(pcm, 1000), 0.9);

    cam_test::write_file(root.path("/a.ulaw"), d.bytes(201));
    pcm = ffmpeg_decode({"-f", "mulaw", "-ar", "8000", "-ac", "1"}, root.path("/a.ulaw"));
    EXPECT_EQ(pcm.size(), 15u * 1600);
    EXPECT_GE(cam_test::energy_at(pcm, 1000), 0.95);
}

TEST_F(AudioTest, ACodecChangeRestartsTheServerOnceAndChangesTheRecords)
{
    Spookd d(root);
    ASSERT_TRUE(d.start());
    start();
    passes(2);
    struct {
        const char *word;
        long length;
    } cases[] = {{"g721", 800}, {"g723", 600}, {"g711", 1600}};
    int restarts = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        setting("AudioSource.A0.AudioEncoding", c.word);
        ctrl_state.audio_gen++;
        passes(3);
        EXPECT_EQ(ctrl_state.restart_req.load(), ++restarts);
        ASSERT_TRUE(
            spookd_test::wait_until([&] { return lengths(d, 201).size() >= 2u + 3 * restarts; }));
        EXPECT_EQ(lengths(d, 201).back(), c.length);
    }
    /* A reconfiguration that changes nothing of the audio restarts nothing;
     * turning audio off does. */
    ctrl_state.audio_gen++;
    pass();
    EXPECT_EQ(ctrl_state.restart_req.load(), restarts);
    setting("Audio.A0.Enabled", "no");
    ctrl_state.audio_gen++;
    pass();
    EXPECT_EQ(ctrl_state.restart_req.load(), restarts + 1);
}

TEST_F(AudioTest, OnlyPcmFlowsWithAudioOffAndAacSendsOnlyAmr)
{
    Spookd d(root);
    ASSERT_TRUE(d.start());
    setting("Audio.A0.Enabled", "no");
    start();
    passes(3);
    EXPECT_EQ(d.stats(201)["audio"], 0);
    EXPECT_EQ(d.stats(202)["audio"], 0);
    EXPECT_EQ(record_queue.bytes, 3u * AUDIO_BLOCK_SIZE);
    stop();

    setting("Audio.A0.Enabled", "yes");
    setting("AudioSource.A0.AudioEncoding", "aac");
    start();
    passes(3);
    ASSERT_TRUE(spookd_test::wait_until([&] { return d.stats(202)["audio"] == 30; }));
    EXPECT_EQ(d.stats(203)["audio"], 0);
    EXPECT_EQ(d.stats(201)["audio"], 0);
}

TEST_F(AudioTest, ThePipeTapGetsTheDevicePcmByteForByte)
{
    std::mt19937 rng(7);
    std::string pcm(3 * 16000, '\0'); /* three seconds of noise, played in a loop */
    for (char &c : pcm)
        c = (char)(rng() & 0xFF);
    cam_test::write_file(root.path("/noise.wav"), wav_of(pcm));
    source("source=file\nfile=" + root.path("/noise.wav") + "\n");
    std::string pipe = root.path(AUDIO_PIPE);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0666), 0);
    int fd = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    start();
    std::string got;
    for (int i = 0; i < 20; i++) { /* four seconds: once round the file and on */
        pass();
        char buf[8192];
        ssize_t r;
        while ((r = read(fd, buf, sizeof buf)) > 0)
            got.append(buf, (size_t)r);
    }
    close(fd);
    ASSERT_EQ(got.size(), 20u * AUDIO_BLOCK_SIZE);
    EXPECT_TRUE(got == pcm + pcm.substr(0, got.size() - pcm.size()));
    /* The record queue has the same blocks. */
    EXPECT_EQ(record_queue.bytes, got.size());
}

TEST_F(AudioTest, WithoutADeviceAPassWaitsABlockAndNothingFlows)
{
    source("source=absent\n");
    Spookd d(root);
    ASSERT_TRUE(d.start());
    start();
    EXPECT_LT(t.data->fd, 0);
    auto t0 = Clock::now();
    passes(3);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(3 * 200 - 30));
    EXPECT_EQ(record_queue.bytes, 0u);
    EXPECT_EQ(d.stats(201)["audio"], 0);
    EXPECT_EQ(d.stats(202)["audio"], 0);
}

TEST_F(AudioTest, ARefusedDeviceSetUpLeavesTheThreadWithoutADevice)
{
    for (const char *f : {"open", "setfmt", "stereo", "speed"}) {
        SCOPED_TRACE(f);
        cam_test::write_file(root.path(std::string("/sim/faults/dsp.") + f), "1");
        start();
        EXPECT_LT(t.data->fd, 0);
        stop();
    }
}

/* ---- the push area ----------------------------------------------------------------- */

TEST_F(AudioTest, PushAreaFillsStopsWhenFullAndSurvivesAHostileCount)
{
    start(); /* no server: the push area alone makes the G.711 stream encode */
    pass();  /* the first use attaches the area; nothing was encoded for it yet */
    int shm = shmget(cam_ipc_key(AUDIO_PUSH_SHM_KEY), 0, 0);
    ASSERT_GE(shm, 0);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(shm, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, (size_t)AUDIO_PUSH_SIZE);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);
    auto *a = (uint8_t *)shmat(shm, nullptr, 0);
    ASSERT_NE(a, (uint8_t *)-1);
    auto count = [&] { return (int32_t)spook_get_le32(a + AUDIO_PUSH_COUNT); };
    EXPECT_EQ(spook_get_le32(a + AUDIO_PUSH_READY), 1u);
    EXPECT_EQ((int)spook_get_le32(a + AUDIO_PUSH_SEMID), t.push.semid);

    passes(5); /* 1600 bytes each: four fit in 7200, the fifth is dropped */
    EXPECT_EQ(count(), 6400);
    spook_put_le32(a + AUDIO_PUSH_TOUCH, 7);
    pass();
    EXPECT_EQ(count(), 6400);
    EXPECT_EQ(spook_get_le32(a + AUDIO_PUSH_TOUCH), 0u);
    /* µ-law of the tone: the data is the stream's encoding */
    uint8_t first[1600];
    memcpy(first, a, sizeof first);
    EXPECT_NE(memchr(first, 0xFF, sizeof first), nullptr);

    /* A reader that empties the area lets appends resume. */
    spook_put_le32(a + AUDIO_PUSH_COUNT, 0);
    pass();
    EXPECT_EQ(count(), 1600);

    for (uint32_t hostile : {0xFFFFFFFBu /* -5 */, 7201u, 0x7FFFFFF0u}) {
        SCOPED_TRACE(hostile);
        spook_put_le32(a + AUDIO_PUSH_COUNT, hostile);
        pass();
        EXPECT_EQ(count(), 1600) << "reset, then this block appended";
    }
    shmdt(a);
}

/* ---- the AMR encoder ------------------------------------------------------------------ */

std::string frame_of(int16_t (*gen)(int))
{
    std::string f;
    for (int i = 0; i < AMR_FRAME_SAMPLES; i++)
        f += le16((uint16_t)gen(i));
    return f;
}

TEST(AmrEncoder, TheHomingFrameStartsTheEncoderAfresh)
{
    std::string tone = frame_of([](int i) { return (int16_t)(6000 * sin(i * 0.7)); });
    std::string noise = frame_of([](int i) { return (int16_t)((i * 7919) % 4001 - 2000); });
    std::string homing = frame_of([](int) { return (int16_t)8; });
    EXPECT_TRUE(amr_is_homing_frame((const uint8_t *)homing.data()));
    EXPECT_FALSE(amr_is_homing_frame((const uint8_t *)tone.data()));

    auto encode = [](AMRContext *c, const std::string &f) {
        uint8_t out[AMR_STORAGE_MAX];
        int n = amr_encode_frame(c, (const uint8_t *)f.data(), out);
        EXPECT_EQ(n, 13);
        return std::string((const char *)out, n > 0 ? (size_t)n : 0);
    };
    AMRContext fresh{}, used{};
    ASSERT_EQ(amr_encoder_init(&fresh, AMR_MODE_475), 0);
    ASSERT_EQ(amr_encoder_init(&used, AMR_MODE_475), 0);
    std::string want = encode(&fresh, tone);
    for (int i = 0; i < 5; i++)
        encode(&used, noise);
    EXPECT_NE(encode(&used, tone), want) << "the encoder has a memory";
    encode(&used, homing);
    EXPECT_EQ(used.homing, 1);
    EXPECT_EQ(encode(&used, tone), want) << "after the homing frame it starts afresh";
    EXPECT_EQ(used.homing, 0);
    EXPECT_EQ(used.used_mode, AMR_MODE_475);
    EXPECT_EQ(used.tx_type, AMR_TX_SPEECH);

    /* A big-endian source with the swap on encodes to the same frames. */
    AMRContext swapped{};
    swapped.swap = 1;
    ASSERT_EQ(amr_encoder_init(&swapped, AMR_MODE_475), 0);
    std::string be = tone;
    for (size_t i = 0; i < be.size(); i += 2)
        std::swap(be[i], be[i + 1]);
    EXPECT_EQ(encode(&swapped, be), want);

    /* A block: ten packets of length 14, 0xF0, the frame. */
    AMRContext blk{};
    ASSERT_EQ(amr_encoder_init(&blk, AMR_MODE_475), 0);
    std::string block;
    for (int i = 0; i < 10; i++)
        block += i == 0 ? tone : noise;
    uint8_t out[AUDIO_OUT_SIZE];
    ASSERT_EQ(
        amr_encode_block(&blk, (const uint8_t *)block.data(), (int)block.size(), out, sizeof out),
        160);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(out[16 * i], 14);
        EXPECT_EQ(out[16 * i + 1], 0);
        EXPECT_EQ(out[16 * i + 2], AMR_CMR_NONE);
    }
    EXPECT_EQ(std::string((const char *)out + 3, 13), want);
    /* An output buffer too small for another packet stops the block. */
    EXPECT_EQ(amr_encode_block(&blk, (const uint8_t *)block.data(), (int)block.size(), out, 40),
              16);
    for (AMRContext *c : {&fresh, &used, &swapped, &blk})
        amr_encoder_release(c);
}

} // namespace
