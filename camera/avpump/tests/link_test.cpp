// The streaming-server link driven through its own interface, with an
// injected clock, against a real spookd in test mode: the bytes on the wire,
// the slot header, congestion and raise timing, outages, running 0, broken
// records, duplicate releases, and the audio records.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <avpump/ctrl.h>
#include <nvram/nvram.h>
#include <cam_test/spookd_harness.h>
#include <avpump/streamlink.h>

using spookd_test::field;
using spookd_test::lines_of;
using spookd_test::Spookd;

namespace
{

struct timeval fake_now;
void fake_clock(struct timeval *tv)
{
    *tv = fake_now;
}
void advance_ms(long ms)
{
    long us = fake_now.tv_usec + ms * 1000;
    fake_now.tv_sec += us / 1000000;
    fake_now.tv_usec = us % 1000000;
}

const int WIDTH = 160, HEIGHT = 120;
const int SLOT_SIZE = WIDTH * HEIGHT * 3 / 2; /* 28800 */
const int CALL = 101;

class LinkTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        spookd_test::use_private_ipc_keys();
        fake_now = {1700000000, 0};
        link_set_clock(fake_clock);
        ctrl_state.restart_req = 0;
        memset(&p, 0, sizeof p);
        p.index = CALL - 100;
        p.width = WIDTH;
        p.height = HEIGHT;
        p.fps = p.live_fps = 30;
        p.bps = p.live_bps = 512 * 1024;
        p.enc = VIDEO_CODEC_H264;
        p.enabled = 1;
        p.outputs = OUTPUT_STREAM;
    }
    void TearDown() override
    {
        stream_out_destroy(&v);
        link_set_clock(nullptr);
    }
    void create()
    {
        ASSERT_EQ(stream_out_create(&v, &p), 0);
        v.out->header = 1; /* codecs 1 to 3 carry the slot header */
    }
    /* One encoded frame through the slot cycle; the slot, or -1. */
    int send_frame(const std::string &data, int key)
    {
        int slot;
        if (slot_take(v.out, &slot) < 0)
            return -1;
        memcpy(slot_frame(&v, slot), data.data(), data.size());
        v.length = (int)data.size();
        v.key = key;
        frame_send(&v);
        return slot;
    }
    int free_slots() const
    {
        int n = 0;
        for (uint8_t s : v.out->state)
            n += s == SLOT_FREE;
        return n;
    }
    /* Runs passes until cond holds (spookd answers asynchronously). */
    bool pump_until(const std::function<bool()> &cond, int timeout_ms = 3000)
    {
        return spookd_test::wait_until(
            [&] {
                link_service(&v);
                return cond();
            },
            timeout_ms);
    }
    /* A control command, then passes until its bytes have been read. */
    void server(Spookd &d, const std::string &cmd) { ASSERT_EQ(d.ctl(cmd), "ok") << cmd; }

    cam_test::TempRoot root;
    ProfileParam p;
    VideoLink v = {};
};

TEST_F(LinkTest, RegistrationNoticeAndSlotHeaderAsOnTheWire)
{
    Spookd d(root);
    ASSERT_TRUE(d.start());
    create();
    ASSERT_GE(v.out->sock, 0);
    EXPECT_EQ(slot_capacity(&v), SLOT_SIZE - 28);

    /* 5 x 28800 = 144000 = 0x23280 */
    ASSERT_TRUE(pump_until([&] { return !lines_of(d.log(CALL), "rec").empty(); }));
    EXPECT_EQ(lines_of(d.log(CALL), "rec")[0], "rec 650202058032020000000000");

    std::string f0(100, 'a'), f1(57, 'b'), f2(3000, 'c');
    fake_now = {1700000000, 250000};
    ASSERT_EQ(send_frame(f0, 1), 0);
    advance_ms(40);
    ASSERT_EQ(send_frame(f1, 0), 1);
    advance_ms(3000); /* a gap above 1.5 s gives the nominal duration */
    ASSERT_EQ(send_frame(f2, 0), 2);
    ASSERT_TRUE(pump_until([&] { return d.stats(CALL)["frames"] == 3 && free_slots() == 5; }));

    auto recs = lines_of(d.log(CALL), "rec");
    ASSERT_EQ(recs.size(), 4u);
    /* call, 0, 0x80, length 100 + 28, offset 0, slot 0 */
    EXPECT_EQ(recs[1], "rec 650080800000000000000000000000");
    /* length 57 + 28 = 0x55, offset 28800 = 0x7080, slot 1 */
    EXPECT_EQ(recs[2], "rec 650080550000008070000001000000");

    auto frames = lines_of(d.log(CALL), "frame");
    ASSERT_EQ(frames.size(), 3u);
    struct {
        long sec, usec, key, length, duration;
    } want[] = {
        {1700000000, 250000, 1, 100, 2970}, /* no previous notice */
        {1700000000, 290000, 0, 57, 40 * 90},
        {1700000003, 290000, 0, 3000, 2970},
    };
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(field(frames[i], "header"), 1) << i;
        EXPECT_EQ(field(frames[i], "sec"), want[i].sec) << i;
        EXPECT_EQ(field(frames[i], "usec"), want[i].usec) << i;
        EXPECT_EQ(field(frames[i], "key"), want[i].key) << i;
        EXPECT_EQ(field(frames[i], "codec"), 3) << i;
        EXPECT_EQ(field(frames[i], "length"), want[i].length) << i;
        EXPECT_EQ(field(frames[i], "duration"), want[i].duration) << i;
    }
    EXPECT_EQ(d.bytes(CALL), f0 + f1 + f2);
}

TEST_F(LinkTest, AreaIsRecreatedAtTheRightSizeWithTheConfiguredMode)
{
    /* A segment left behind at another size. */
    key_t key = cam_ipc_key(SPOOK_AREA_KEY + p.index);
    int old = shmget(key, 4096, IPC_CREAT | 0600);
    ASSERT_GE(old, 0);
    ASSERT_EQ(nvram_set("Network.Spook.AreaMode", "0640"), 0);

    create();
    ASSERT_NE(v.area, nullptr);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(v.out->shmid, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, (size_t)5 * SLOT_SIZE);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0640u);

    int id = v.out->shmid;
    stream_out_destroy(&v);
    EXPECT_NE(shmctl(id, IPC_STAT, &ds), 0) << "area left behind";
    EXPECT_EQ(v.area, nullptr);
    EXPECT_EQ(v.slot_size, 0);
}

TEST_F(LinkTest, OversizedOrEmptyFramesGoBackUnsentAndAMissedFrameAsksForAKeyFrame)
{
    Spookd d(root);
    ASSERT_TRUE(d.start());
    create();
    /* A frame too big for its slot never reaches the server, so the next
     * must be a key frame; nothing encoded asks for none here (the encode
     * step does that for a failed encode). */
    for (int len : {slot_capacity(&v) + 1, 0}) {
        int slot;
        ASSERT_GE(slot_take(v.out, &slot), 0);
        v.length = len;
        v.force_key = 0;
        frame_send(&v);
        EXPECT_EQ(free_slots(), 5) << len;
        EXPECT_EQ(v.force_key, len > 0 ? 1 : 0) << len;
    }
    EXPECT_GE(send_frame(std::string(slot_capacity(&v), 'x'), 1), 0); /* exactly full fits */
    ASSERT_TRUE(pump_until([&] { return d.stats(CALL)["frames"] == 1 && free_slots() == 5; }));
    EXPECT_EQ(d.stats(CALL)["bad"], 0);
}

TEST_F(LinkTest, NoServerMeansNoSlotsAndARestartRequestEvery30s)
{
    setenv("CAM_TIME_SCALE", "0.001", 1); /* the 250 ms after each failed connect */
    create();
    EXPECT_LT(v.out->sock, 0);
    testing::internal::CaptureStdout();
    int slot;
    EXPECT_EQ(slot_take(v.out, &slot), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("queue busy"), std::string::npos);

    std::vector<long> bumps;
    for (int t = 1; t <= 95; t++) {
        fake_now.tv_sec = 1700000000 + t;
        int before = ctrl_state.restart_req;
        EXPECT_EQ(link_service(&v), -1);
        if (ctrl_state.restart_req != before)
            bumps.push_back(t);
    }
    EXPECT_EQ(bumps, (std::vector<long>{31, 62, 93}));

    /* A clock stepped far back counts as well. */
    fake_now.tv_sec = 1700000000 + 93 - 31;
    link_service(&v);
    EXPECT_EQ(ctrl_state.restart_req, 4);

    Spookd d(root);
    ASSERT_TRUE(d.start());
    v.force_key = 0;
    fake_now.tv_sec += 1;
    EXPECT_EQ(link_service(&v), 0);
    EXPECT_GE(v.out->sock, 0);
    EXPECT_EQ(v.force_key, 1);
    EXPECT_EQ(v.out->running, 1);
    EXPECT_EQ(free_slots(), 5);
    ASSERT_TRUE(spookd_test::wait_until([&] { return d.stats(CALL)["connects"] == 1; }));
}

TEST_F(LinkTest, CongestionLowersTheRateAndQuietRaisesItAgain)
{
    struct Case {
        int vbr;
        int bps_at_15; /* live bps after the first lowering */
    } cases[] = {{0, 256 * 1024}, {1, 512 * 1024}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.vbr);
        Spookd d(root);
        ASSERT_TRUE(d.start());
        p.vbr = k.vbr;
        p.live_fps = p.fps = 30;
        p.live_bps = p.bps;
        fake_now = {1700000000, 0};
        v = {};
        create();
        ASSERT_TRUE(pump_until([&] { return d.stats(CALL)["connects"] == 1; }));
        link_service(&v); /* the running 1 from spookd */

        /* {seconds, live fps after a congestion report at that time} */
        const int steps[][2] = {{0, 15}, {2, 15}, {7, 11}, {12, 7}, {17, 3}, {22, 3}};
        for (auto &s : steps) {
            fake_now.tv_sec = 1700000000 + s[0];
            /* The reply comes after spookd wrote the command: one pass reads it. */
            server(d, "congest " + std::to_string(CALL));
            link_service(&v);
            EXPECT_EQ(p.live_fps, s[1]) << "at " << s[0] << " s";
            if (s[0] == 0) {
                EXPECT_EQ(p.live_bps, k.bps_at_15);
            }
        }
        EXPECT_EQ(p.live_bps, k.vbr ? 512 * 1024 : 3 * 512 * 1024 / 30);
        EXPECT_EQ(v.adjusted, 1);

        /* Frames keep going; 61 s after the last lowering the next pass
         * raises by 4, and again every further 61 s up to the configured 30. */
        const int raises[] = {7, 11, 15, 19, 23, 27, 30};
        long t = 22; /* the report at 22 s found nothing to lower but still counts */
        for (int want : raises) {
            t += 61;
            fake_now.tv_sec = 1700000000 + t;
            ASSERT_GE(send_frame("f", 0), 0);
            ASSERT_TRUE(pump_until([&] { return free_slots() == 5; }));
            EXPECT_EQ(p.live_fps, want) << "at " << t << " s";
        }
        EXPECT_EQ(v.adjusted, 0);
        EXPECT_EQ(p.live_bps, p.bps);

        /* /tmp/down counts as one congestion report and is used up. */
        cam_test::write_file(root.path("/tmp/down"), "");
        fake_now.tv_sec += 10;
        link_service(&v);
        EXPECT_EQ(p.live_fps, 15);
        EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/down")));

        /* A wall clock set back an hour does not freeze the adjustments:
         * they count from the new time. */
        fake_now.tv_sec -= 3600;
        link_service(&v);
        fake_now.tv_sec += 5;
        server(d, "congest " + std::to_string(CALL));
        link_service(&v);
        EXPECT_EQ(p.live_fps, 11);
        fake_now.tv_sec += 61;
        ASSERT_GE(send_frame("f", 0), 0);
        ASSERT_TRUE(pump_until([&] { return free_slots() == 5; }));
        EXPECT_EQ(p.live_fps, 15);
        stream_out_destroy(&v);
    }
}

TEST_F(LinkTest, RunningZeroReleasesEverySlotUnsentAndRestoresTheRate)
{
    Spookd d(root);
    ASSERT_TRUE(d.start());
    create();
    ASSERT_TRUE(pump_until([&] { return d.stats(CALL)["connects"] == 1; }));
    server(d, "congest 101");
    link_service(&v);
    ASSERT_EQ(p.live_fps, 15);
    ASSERT_EQ(p.live_bps, 256 * 1024);

    server(d, "running 101 0");
    link_service(&v);
    ASSERT_EQ(v.out->running, 0);
    EXPECT_EQ(p.live_fps, 30);
    EXPECT_EQ(p.live_bps, 512 * 1024);
    EXPECT_EQ(v.adjusted, 0);
    for (int i = 0; i < 12; i++) {
        EXPECT_GE(send_frame("unsent", 1), 0) << i;
        EXPECT_EQ(free_slots(), 5);
    }

    /* Running again: the duration starts afresh and a key frame is asked. */
    v.force_key = 0;
    fake_now.tv_sec += 100;
    server(d, "running 101 1");
    link_service(&v);
    ASSERT_EQ(v.out->running, 1);
    EXPECT_EQ(v.force_key, 1);
    EXPECT_EQ(v.prev_notice.tv_sec, fake_now.tv_sec);
    advance_ms(33);
    ASSERT_GE(send_frame("sent", 1), 0);
    ASSERT_TRUE(pump_until([&] { return d.stats(CALL)["frames"] == 1; }));
    EXPECT_EQ(field(lines_of(d.log(CALL), "frame")[0], "duration"), 33 * 90);
}

TEST_F(LinkTest, BrokenRecordsCloseTheLinkAndTheNextPassReconnects)
{
    Spookd d(root);
    ASSERT_TRUE(d.start());
    create();
    ASSERT_TRUE(pump_until([&] { return d.stats(CALL)["connects"] == 1; }));

    v.force_key = 0;
    server(d, "key 101");
    link_service(&v);
    ASSERT_EQ(v.force_key, 1);

    /* A wrong call byte, an unknown command, a record cut short (its value
     * never comes: the read bound ends the wait), and the server going away. */
    const char *faults[] = {"badcall 101", "badcmd 101 9", "raw 101 65030000", "disconnect 101"};
    long connects = 1, frames = 0;
    for (const char *f : faults) {
        SCOPED_TRACE(f);
        server(d, "hold 101 on"); /* the server keeps the slot it is given */
        ASSERT_GE(send_frame("held by the server", 1), 0);
        ASSERT_TRUE(spookd_test::wait_until([&] { return d.stats(CALL)["frames"] == frames + 1; }));
        frames++;
        EXPECT_EQ(free_slots(), 4);
        v.force_key = 0;
        testing::internal::CaptureStdout();
        server(d, f);
        ASSERT_TRUE(pump_until([&] { return d.stats(CALL)["connects"] == connects + 1; }));
        std::string out = testing::internal::GetCapturedStdout();
        connects++;
        EXPECT_NE(out.find("process_spook_command():socket fail"), std::string::npos);
        EXPECT_EQ(v.force_key, 1);
        EXPECT_EQ(free_slots(), 5) << "a rebuilt link frees every slot";
        server(d, "hold 101 off");
    }
    auto recs = lines_of(d.log(CALL), "rec");
    int registrations = 0;
    for (auto &r : recs)
        registrations += r.compare(0, 10, "rec 650202") == 0;
    EXPECT_EQ(registrations, 5);
}

TEST_F(LinkTest, DuplicateAndStrayReleasesNeverHandOutASlotTwice)
{
    Spookd d(root);
    ASSERT_TRUE(d.start());
    create();
    ASSERT_TRUE(pump_until([&] { return d.stats(CALL)["connects"] == 1; }));
    server(d, "dup 101 on");
    server(d, "delay 101 3");

    /* Who has each slot, as far as the link has told us. */
    enum Owner { FREE, ENCODER, SERVER };
    Owner owner[SPOOK_SLOT_COUNT] = {FREE, FREE, FREE, FREE, FREE};
    int sent = 0;
    for (int i = 0; i < 300; i++) {
        /* Releases of slots the server does not hold: free ones and
         * numbers that are no slot at all. (A stray release of a slot the
         * server does hold cannot be told from a real one.) */
        if (i % 7 == 0 && v.out->state[i % 5] == SLOT_FREE)
            server(d, "stray 101 " + std::to_string(i % 5));
        if (i % 11 == 0)
            server(d, i % 2 ? "stray 101 5" : "stray 101 0xffffffff");
        link_service(&v);
        for (int s = 0; s < SPOOK_SLOT_COUNT; s++)
            if (owner[s] == SERVER && v.out->state[s] == SLOT_FREE)
                owner[s] = FREE;
        testing::internal::CaptureStdout();
        int slot;
        int got = slot_take(v.out, &slot);
        std::string out = testing::internal::GetCapturedStdout();
        if (got < 0) {
            EXPECT_NE(out.find("queue busy "), std::string::npos);
            usleep(1000);
            continue;
        }
        ASSERT_EQ(owner[slot], FREE)
            << "slot " << slot << " handed out while still in use, pass " << i;
        owner[slot] = ENCODER;
        v.length = 10;
        v.key = 0;
        frame_send(&v);
        owner[slot] = SERVER;
        sent++;

        /* The ring never holds more than the slots that are free. */
        int in_ring = (v.out->wr - v.out->rd + STREAM_RING_SIZE) % STREAM_RING_SIZE;
        EXPECT_EQ(in_ring, free_slots());
    }
    ASSERT_TRUE(pump_until([&] { return free_slots() == 5 && d.stats(CALL)["held"] == 0; }));
    auto st = d.stats(CALL);
    EXPECT_GT(sent, 50);
    EXPECT_EQ(st["frames"], sent);
    EXPECT_EQ(st["bad"], 0) << "spookd was given a slot it still held";
}

TEST_F(LinkTest, FullSocketDropsTheNoticeReturnsTheSlotAsksForAKeyFrameAndCountsAsCongestion)
{
    create(); /* no server: an area but no connection */
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    v.out->sock = sp[0];
    char junk[4096] = {};
    while (send(sp[0], junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
    v.force_key = 0;
    ASSERT_GE(send_frame("frame", 1), 0);
    EXPECT_EQ(free_slots(), 5);
    EXPECT_EQ(v.force_key, 1) << "the server missed a frame: the next must be a key frame";
    EXPECT_EQ(link_service(&v), 0);
    EXPECT_EQ(p.live_fps, 15);
    close(sp[1]);
}

/* ---- audio ---------------------------------------------------------------------- */

TEST_F(LinkTest, AmrBlockOfTenPacketsGivesTenRecords)
{
    Spookd d(root);
    ASSERT_TRUE(d.start());
    StreamOut *amr = nullptr, *g711 = nullptr;
    ASSERT_EQ(audio_stream_create(&amr, AUDIO_CODEC_AMR), 0);
    ASSERT_EQ(audio_stream_create(&g711, AUDIO_CODEC_G711), 0);
    EXPECT_EQ(amr->call, 202);
    EXPECT_EQ(g711->call, 201);

    std::string block, payload;
    for (int i = 0; i < 10; i++) {
        std::string pkt(14, (char)('A' + i)); /* 0xF0 then a 13-byte speech frame */
        pkt[0] = (char)0xF0;
        block += std::string("\x0e\x00", 2) + pkt; /* length 14, little-endian */
        payload += pkt;
    }
    audio_send(amr, (const uint8_t *)block.data(), block.size());
    std::string pcmu(1600, 'u');
    audio_send(g711, (const uint8_t *)pcmu.data(), pcmu.size());
    ASSERT_TRUE(spookd_test::wait_until(
        [&] { return d.stats(202)["audio"] == 10 && d.stats(201)["audio"] == 1; }));

    auto recs = lines_of(d.log(202), "rec");
    ASSERT_EQ(recs.size(), 10u);
    for (auto &r : recs)
        EXPECT_EQ(r, "rec ca0002"
                     "0e000000"
                     "02");
    EXPECT_EQ(d.bytes(202), payload);
    EXPECT_EQ(lines_of(d.log(201), "rec")[0], "rec c90002"
                                              "40060000"
                                              "02");
    EXPECT_EQ(d.bytes(201), pcmu);

    /* A packet that claims more than the block holds ends the block. */
    std::string bad = std::string("\x03\x00xyz\x32\x00short", 12);
    audio_send(amr, (const uint8_t *)bad.data(), bad.size());
    ASSERT_TRUE(spookd_test::wait_until([&] { return d.stats(202)["audio"] == 11; }));
    usleep(50000);
    EXPECT_EQ(d.stats(202)["audio"], 11);
    EXPECT_GE(amr->sock, 0);

    audio_stream_destroy(&amr);
    audio_stream_destroy(&g711);
    EXPECT_EQ(amr, nullptr);
}

TEST_F(LinkTest, AudioFollowsRunningAndReconnectsWithoutRegistering)
{
    Spookd d(root);
    ASSERT_TRUE(d.start());
    StreamOut *a = nullptr;
    ASSERT_EQ(audio_stream_create(&a, AUDIO_CODEC_G726_32K), 0);
    const uint8_t blk[800] = {};
    audio_send(a, blk, sizeof blk);
    ASSERT_TRUE(spookd_test::wait_until([&] { return d.stats(201)["audio"] == 1; }));

    server(d, "running 201 0");
    ASSERT_TRUE(spookd_test::wait_until([&] { return audio_commands(a) == 0 && a->running == 0; }));
    audio_send(a, blk, sizeof blk);
    server(d, "key 201"); /* ignored by audio */
    server(d, "running 201 1");
    ASSERT_TRUE(spookd_test::wait_until([&] { return audio_commands(a) == 0 && a->running == 1; }));
    audio_send(a, blk, sizeof blk);
    ASSERT_TRUE(spookd_test::wait_until([&] { return d.stats(201)["audio"] == 2; }));

    for (const char *f : {"badcall 201", "congest 201", "disconnect 201"}) {
        SCOPED_TRACE(f);
        long audio = d.stats(201)["audio"];
        server(d, f);
        ASSERT_TRUE(spookd_test::wait_until([&] { return audio_commands(a) == -1; }));
        EXPECT_LT(a->sock, 0);
        EXPECT_EQ(audio_commands(a), 0); /* reconnects at once */
        EXPECT_EQ(a->running, 1);
        audio_send(a, blk, sizeof blk);
        ASSERT_TRUE(spookd_test::wait_until([&] { return d.stats(201)["audio"] == audio + 1; }));
    }
    for (auto &r : lines_of(d.log(201), "rec"))
        EXPECT_EQ(r.compare(0, 10, "rec c90002"), 0) << r;
    audio_stream_destroy(&a);
}

TEST_F(LinkTest, AudioNeverWaitsForAServerThatStopsReading)
{
    Spookd d(root);
    ASSERT_TRUE(d.start());
    StreamOut *a = nullptr;
    ASSERT_EQ(audio_stream_create(&a, AUDIO_CODEC_G711), 0);
    const uint8_t blk[1600] = {};
    audio_send(a, blk, sizeof blk);
    ASSERT_TRUE(spookd_test::wait_until([&] { return d.stats(201)["audio"] == 1; }));

    server(d, "stall 201 on");
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; i++) /* far more than the socket holds */
        audio_send(a, blk, sizeof blk);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    server(d, "stall 201 off");

    /* Whole records got through or were dropped whole: spookd still finds
     * every record boundary and keeps the connection. */
    long got = -1;
    for (int i = 0; i < 100; i++) {
        usleep(50000);
        long n = d.stats(201)["audio"];
        if (n == got && n > 1)
            break;
        got = n;
    }
    EXPECT_LT(got, 2001);
    EXPECT_EQ(d.stats(201)["connects"], 1);
    ASSERT_GE(a->sock, 0);
    audio_send(a, blk, sizeof blk);
    ASSERT_TRUE(spookd_test::wait_until([&] { return d.stats(201)["audio"] == got + 1; }));
    audio_stream_destroy(&a);
}

} // namespace
