// MJPEG encoder and JPEG push areas: the set-up and picture records the
// driver gets (through the simulator's log), the quality mapping and retune,
// the push areas by size class and the reader hand-over under the semaphore.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <vector>

#include <avpump/mjpegenc.h>
#include <cambase/base.h>
#include <cam_test/ipc_keys.h>
#include <cam_test/root.h>
#include <cam_test/util.h>
#include <nvram/nvram.h>
#include <spooklink/spooklink.h>

namespace
{

using cam_test::count_of;

// Builds an enabled MJPEG profile at 15 fps with the same quality for stream and live, sent to
// both the stream and the JPEG push outputs; the tests change single fields after it.
ProfileParam profile(int w, int h, int quality)
{
    ProfileParam p = {};
    p.fps = p.live_fps = 15;
    p.quality = p.live_quality = quality;
    p.enc = VIDEO_CODEC_MJPEG;
    p.width = w;
    p.height = h;
    p.enabled = 1;
    p.outputs = OUTPUT_STREAM | OUTPUT_JPEG_PUSH;
    return p;
}

struct Picture {
    std::vector<uint8_t> data;
    VideoPicture pic = {};
    // Lays out a 4:2:0 picture of w*h luma bytes followed by quarter-size U and V planes, all
    // filled with 100; for 320x240 that is 76800 + 19200 + 19200 = 115200 bytes. pic points into
    // data, so a Picture must outlive every encode that reads it.
    Picture(int w, int h) : data((size_t)w * h * 3 / 2, 100)
    {
        pic.y = data.data();
        pic.u = pic.y + (size_t)w * h;
        pic.v = pic.u + (size_t)w * h / 4;
        pic.width16 = w;
        pic.height16 = h;
    }
};

class MjpegTest : public testing::Test
{
  protected:
    void SetUp() override { cam_test::use_private_ipc_keys(); }
    // Removes each attached area's shared memory and semaphore set before closing the area, so the
    // next test starting from the same keys finds no segment left over, then clears
    // CAM_IPC_KEY_BASE.
    void TearDown() override
    {
        for (JpegPushArea *a : areas_) {
            shmctl(a->shmid, IPC_RMID, nullptr);
            semctl(a->semid, 0, IPC_RMID);
            jpeg_push_area_close(a);
        }
        unsetenv("CAM_IPC_KEY_BASE");
    }
    // Records every area that opens so TearDown can remove it; a width with no size class gives
    // null and nothing is recorded.
    JpegPushArea *attach(int width)
    {
        JpegPushArea *a = jpeg_server_push_init(width);
        if (a)
            areas_.push_back(a);
        return a;
    }
    std::string log() { return cam_test::read_file(root_.path("/sim/mjenc.log")); }

    cam_test::TempRoot root_;
    std::vector<JpegPushArea *> areas_;
};

TEST_F(MjpegTest, QualityOutsideOneToHundredEncodesAtFiftyAndRetuneTakesTheNextPicture)
{
    FMJpegEncContext *e = nullptr;
    ProfileParam p = profile(320, 240, 0);
    ASSERT_EQ(mjpeg_enc_create(&e, &p), 0);
    Picture pic(320, 240);
    std::vector<uint8_t> out(100000);
    int len = mjpeg_enc_encode(e, &pic.pic, out.data(), (int)out.size(), 0);
    ASSERT_GT(len, 0);
    // The first picture is a key picture and opens with the JPEG start-of-image marker FF D8.
    EXPECT_EQ(pic.pic.key, 1);
    EXPECT_EQ((uint8_t)out[0], 0xFF);
    EXPECT_EQ((uint8_t)out[1], 0xD8);
    p.quality = 80;
    // A retune changes the quality of the next picture only: the log shows picture 1 at 80 and
    // picture 2, after 101, back at 50, while the set-up record appears once, so no new
    // ENCODE_CREATE is issued.
    mjpeg_enc_retune(e, &p);
    ASSERT_GT(mjpeg_enc_encode(e, &pic.pic, out.data(), (int)out.size(), 0), 0);
    p.quality = 101;
    mjpeg_enc_retune(e, &p);
    ASSERT_GT(mjpeg_enc_encode(e, &pic.pic, out.data(), (int)out.size(), 0), 0);
    EXPECT_EQ(e->pictures, 3);
    std::string l = log();
    EXPECT_NE(l.find("picture 0 quality=50 "), std::string::npos) << l;
    EXPECT_NE(l.find("picture 1 quality=80 "), std::string::npos) << l;
    EXPECT_NE(l.find("picture 2 quality=50 "), std::string::npos) << l;
    EXPECT_EQ(count_of(l, "ENCODE_CREATE 320x240 layout=0 roi=0"), 1) << l;
    /* a picture that does not fit fails and reports nothing */
    EXPECT_EQ(mjpeg_enc_encode(e, &pic.pic, out.data(), 50, 0), -1);
    mjpeg_enc_close(e);
}

/* A picture too big for its slot goes again coarser until it fits, however
 * many steps that takes: one that fits only at quality 1 (thirteen steps of
 * a quarter down from 100) is sent, not lost, on its first call. */
TEST_F(MjpegTest, APictureThatFitsOnlyAtTheCoarsestQualityIsStillSent)
{
    Picture pic(320, 240);
    // A linear congruential generator fills the picture with the top byte of each step, giving
    // noise that compresses poorly.
    uint32_t x = 7;
    for (uint8_t &b : pic.data) {
        x = x * 1103515245 + 12345;
        b = (uint8_t)(x >> 24);
    }
    std::vector<uint8_t> out(pic.data.size());
    int coarsest = 0;
    // Quality 1 runs first, with a slot as large as the raw picture, to learn the picture's size
    // at the coarsest quality; quality 100 then gets exactly that many bytes, so only a step all
    // the way down to 1 fits, and its length must match.
    for (int quality : {1, 100}) {
        FMJpegEncContext *e = nullptr;
        ProfileParam p = profile(320, 240, quality);
        ASSERT_EQ(mjpeg_enc_create(&e, &p), 0);
        int capacity = quality == 1 ? (int)out.size() : coarsest;
        int len = mjpeg_enc_encode(e, &pic.pic, out.data(), capacity, 0);
        if (quality == 1) {
            coarsest = len;
            ASSERT_GT(coarsest, 0);
        } else {
            EXPECT_EQ(len, coarsest);
            EXPECT_EQ(e->quality, 1);
        }
        mjpeg_enc_close(e);
    }
}
TEST_F(MjpegTest, SetUpRecordCarriesLayoutAndRegion)
{
    FMJpegEncContext *big = nullptr, *roi = nullptr;
    ProfileParam p = profile(1280, 1024, 60);
    ASSERT_EQ(mjpeg_enc_create(&big, &p), 0);
    EXPECT_EQ(big->setup.layout, FMJPEG_LAYOUT_MACROBLOCK);
    // At 15 fps half_fps comes out as 8.
    EXPECT_EQ(big->half_fps, 8);
    ProfileParam r = profile(640, 480, 60);
    r.roi = 1;
    r.roi_x = 32;
    r.roi_y = 16;
    r.roi_w = 320;
    r.roi_h = 240;
    ASSERT_EQ(mjpeg_enc_create(&roi, &r), 0);
    // The region's right and bottom edges are its origin plus its size: 32 + 320 = 352 and 16 +
    // 240 = 256.
    EXPECT_EQ(roi->setup.roi_right, 352u);
    EXPECT_EQ(roi->setup.roi_bottom, 256u);
    EXPECT_NE(log().find("ENCODE_CREATE 1280x1024 layout=2"), std::string::npos);
    EXPECT_NE(log().find("ENCODE_CREATE 640x480 layout=0 roi=1 32,16-352,256"), std::string::npos);
    mjpeg_enc_close(big);
    mjpeg_enc_close(roi);
    {
        // The open fault makes create return -1 while still handing back a context, whose encodes
        // then return -1.
        cam_test::write_file(root_.path("/sim/faults/mjenc.open"), "1");
        FMJpegEncContext *e = nullptr;
        EXPECT_EQ(mjpeg_enc_create(&e, &p), -1);
        ASSERT_NE(e, nullptr); /* kept: its encodes fail */
        Picture pic(1280, 1024);
        std::vector<uint8_t> out(1000);
        EXPECT_EQ(mjpeg_enc_encode(e, &pic.pic, out.data(), (int)out.size(), 0), -1);
        mjpeg_enc_close(e);
    }
}

TEST_F(MjpegTest, PushAreasBySizeClassHandAPictureOnlyToAWaitingReader)
{
    // Each width gives the class looked up and the shared-memory key and data capacity expected;
    // 1281 lies above the widest class and gets none, and init refuses 1600 the same way.
    struct Class {
        int width, key, capacity;
    } classes[] = {{176, 0x2FF2, 38016},
                   {320, 0x2FF1, 152064},
                   {640, 0x2FF0, 622080},
                   {1280, 0x2FF3, 1966080}};
    for (const Class &c : classes) {
        const JpegPushClass *cls = jpeg_push_class(c.width);
        ASSERT_NE(cls, nullptr) << c.width;
        EXPECT_EQ(cls->shm_key, c.key);
        EXPECT_EQ(cls->capacity, c.capacity);
    }
    EXPECT_EQ(jpeg_push_class(1281), nullptr);
    EXPECT_EQ(jpeg_server_push_init(1600), nullptr);

    // 704 falls in the same class as 640, so both handles must share one segment.
    JpegPushArea *a = attach(640), *b = attach(704);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->shmid, b->shmid) << "one area per size class";
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(a->shmid, IPC_STAT, &ds), 0);
    // The segment is the class capacity 622080 plus 12 bytes, and at JPEG_PUSH_SEMID it holds the
    // id of the semaphore set opened with it.
    EXPECT_EQ(ds.shm_segsz, 622092u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0666);
    EXPECT_EQ(ds.shm_perm.__key, cam_ipc_key(0x2FF0));
    EXPECT_EQ((int)spook_get_le32(a->addr + JPEG_PUSH_SEMID), a->semid);

    std::string jpeg(5000, 'j');
    /* nobody waits: nothing is written */
    EXPECT_EQ(jpeg_push_reader_waiting(a), 0);
    // With no reader in the WAITING state, push still returns 0 but the length word stays 0.
    EXPECT_EQ(jpeg_push(a, 640, (const uint8_t *)jpeg.data(), (int)jpeg.size()), 0);
    EXPECT_EQ(spook_get_le32(a->addr + JPEG_PUSH_LENGTH), 0u);
    /* a reader asks */
    spook_put_le32(a->addr + JPEG_PUSH_STATE, JPEG_PUSH_WAITING);
    EXPECT_EQ(jpeg_push_reader_waiting(b), 1);
    // A length one past the 640 class's capacity of 622080 is refused with -1, and the state stays
    // WAITING, so the reader still gets the next picture that fits.
    EXPECT_EQ(jpeg_push(a, 640, (const uint8_t *)jpeg.data(), 622081), -1); /* too big */
    EXPECT_EQ(spook_get_le32(a->addr + JPEG_PUSH_STATE), (uint32_t)JPEG_PUSH_WAITING);
    // A picture that fits sets READY, stores its length and copies its bytes to JPEG_PUSH_DATA.
    EXPECT_EQ(jpeg_push(a, 640, (const uint8_t *)jpeg.data(), (int)jpeg.size()), 0);
    EXPECT_EQ(spook_get_le32(a->addr + JPEG_PUSH_STATE), (uint32_t)JPEG_PUSH_READY);
    EXPECT_EQ(spook_get_le32(a->addr + JPEG_PUSH_LENGTH), 5000u);
    EXPECT_EQ(memcmp(a->addr + JPEG_PUSH_DATA, jpeg.data(), jpeg.size()), 0);
}

} // namespace
