// Record frame queue: byte limit, dropping the oldest, the reader's lock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <avpump/frame_queue.h>
#include <cam_test/root.h>
#include <cam_test/util.h>

namespace
{

using cam_test::printed;

class FrameQueueTest : public testing::Test
{
  protected:
    // Points CAM_SYSLOG_FILE at a file under the temporary root before the queue is set up, so the
    // log checks in the later tests read only this test's messages.
    void SetUp() override
    {
        setenv("CAM_SYSLOG_FILE", root_.path("/syslog.txt").c_str(), 1);
        frame_queue_init(&q_);
    }
    void TearDown() override
    {
        // Destroys the queue before the environment variable is removed, so any messages logged
        // during teardown still land in the temporary file.
        frame_queue_destroy(&q_);
        unsetenv("CAM_SYSLOG_FILE");
    }

    // Fills the payload with the low byte of seq (seq 300 gives 44), so frames can be told apart;
    // the default type is 3 and key is 0.
    Frame *push(int seq, size_t len, int type = 3, int key = 0)
    {
        std::vector<uint8_t> data(len, (uint8_t)seq);
        return frame_push(&q_, type, key, seq, data.data(), len);
    }
    // Walks from head along next, so the oldest frame comes first.
    std::vector<int> sequences()
    {
        std::vector<int> s;
        for (Frame *f = q_.head; f; f = f->next)
            s.push_back(f->sequence);
        return s;
    }
    std::string syslog() { return cam_test::read_file(root_.path("/syslog.txt")); }

    cam_test::TempRoot root_;
    FrameQueue q_{};
};

// At 20000 bytes each, 52 frames take 1040000 bytes, under the 1048576 limit, and a 53rd would
// make 1060000; so the oldest 48 (0 to 47) are dropped.
TEST_F(FrameQueueTest, KeepsTheNewestFramesThatFitTheLimit)
{
    for (int i = 0; i < 100; i++)
        ASSERT_NE(push(i, 20000), nullptr);
    std::vector<int> s = sequences();
    ASSERT_EQ(s.size(), 52u);
    EXPECT_EQ(s.front(), 48);
    EXPECT_EQ(s.back(), 99);
    EXPECT_EQ(q_.bytes, 1040000u);
}

TEST_F(FrameQueueTest, FrameLargerThanTheLimitEmptiesTheQueueAndIsRefused)
{
    for (int i = 0; i < 3; i++)
        push(i, 1000);
    // A 2097152-byte frame cannot fit even in an empty queue: the three queued frames are dropped
    // first, and then the push still fails.
    std::string out = printed([&] { EXPECT_EQ(push(9, 2 * 1048576), nullptr); });
    EXPECT_EQ(q_.head, nullptr);
    EXPECT_EQ(q_.bytes, 0u);
    EXPECT_NE(out.find("frame_push_no_malloc: Can't add frame."), std::string::npos);
    std::string log = syslog();
    EXPECT_NE(log.find("No record frame, but some memory be used!"), std::string::npos);
    EXPECT_NE(log.find("queue size=1048576, used=0, new frame=2097152"), std::string::npos);
}

TEST_F(FrameQueueTest, FrameHeldByTheReaderIsNeverDropped)
{
    for (int i = 0; i < 52; i++)
        push(i, 20000);
    struct timeval epoch = {0, 0};
    // An epoch start time matches the oldest frame, sequence 0, and locks it for the reader.
    Frame *held = frame_find_from(&q_, &epoch);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->sequence, 0);

    // 52 frames fill the limit, so frame 52 can fit only by dropping frame 0; frame 0 is locked,
    // so the push is refused and frame 0 stays.
    std::string out = printed([&] { EXPECT_EQ(push(52, 20000), nullptr); });
    EXPECT_NE(out.find("frame_push_no_malloc: Can't add frame."), std::string::npos);
    EXPECT_EQ(sequences().front(), 0);
    EXPECT_EQ(held->lock, 1);

    frame_return_and_del(&q_, held);
    // Frame 0 is gone once it is returned and deleted, so frame 52 now fits with 1 at the front.
    EXPECT_NE(push(52, 20000), nullptr);
    EXPECT_EQ(sequences().front(), 1);
    EXPECT_EQ(sequences().back(), 52);
}

TEST_F(FrameQueueTest, ReaderWalksFromAStartTime)
{
    // The 3 ms sleeps on either side of mid keep frame 0 before it and frames 1 and 2 after it.
    push(0, 100);
    usleep(3000);
    struct timeval mid;
    gettimeofday(&mid, nullptr);
    usleep(3000);
    push(1, 100, FRAME_TYPE_PCM, 1);
    push(2, 100);

    Frame *f = frame_find_from(&q_, &mid);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sequence, 1);
    EXPECT_EQ(f->type, FRAME_TYPE_PCM);
    Frame *n = frame_next(&q_, f);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->sequence, 2);
    EXPECT_EQ(n->lock, 1);
    EXPECT_EQ(f->lock, 1); /* frame_next leaves the given frame as it was */
    EXPECT_EQ(frame_next(&q_, n), nullptr);

    // A frame still locked by the reader cannot be deleted.
    std::string out = printed([&] { EXPECT_EQ(frame_del(&q_, f), -1); });
    EXPECT_NE(out.find("frame_del: lock = 1"), std::string::npos);
    frame_return_and_del(&q_, f);
    frame_return(&q_, n);
    EXPECT_EQ(frame_del(&q_, n), 0);
    EXPECT_EQ(sequences(), std::vector<int>{0});
    EXPECT_EQ(q_.bytes, 100u);
}

TEST_F(FrameQueueTest, StartTimeAfterEveryFrameFindsNothingAndLocksNothing)
{
    push(0, 10);
    push(1, 10);
    struct timeval later;
    gettimeofday(&later, nullptr);
    later.tv_sec += 1;
    EXPECT_EQ(frame_find_from(&q_, &later), nullptr);
    for (Frame *f = q_.head; f; f = f->next)
        EXPECT_EQ(f->lock, 0);
}

TEST_F(FrameQueueTest, ZeroLimitRefusesEveryPushAndLogsOnce)
{
    std::string out = printed([&] { frame_queue_set_limit(&q_, 0); });
    EXPECT_NE(out.find("reset max frame queue size 0"), std::string::npos);
    // Five refused pushes write "No record frame" to the log only once.
    printed([&] {
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(push(i, 3200, FRAME_TYPE_PCM), nullptr);
    });
    std::string log = syslog();
    size_t first = log.find("No record frame");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("No record frame", first + 1), std::string::npos);

    // Raising the limit lets pushes succeed again.
    frame_queue_set_limit(&q_, 10000);
    EXPECT_NE(push(5, 3200), nullptr);
}

TEST_F(FrameQueueTest, RefusedNoMallocPushLeavesTheDataWithTheCaller)
{
    frame_queue_set_limit(&q_, 100);
    void *data = malloc(200);
    // A 200-byte buffer is over the 100-byte limit, so it is refused and the test still owns it.
    printed([&] { EXPECT_EQ(frame_push_no_malloc(&q_, 2, 1, 0, data, 200), nullptr); });
    free(data); /* still ours: a double free would show under the sanitizers */
    void *fits = malloc(50);
    // The 50-byte buffer fits and is not freed here.
    EXPECT_NE(frame_push_no_malloc(&q_, 2, 1, 1, fits, 50), nullptr);
}

TEST_F(FrameQueueTest, DeleteOnAnEmptyQueueFails)
{
    // Never pushed, so the queue has no frames.
    Frame stray{};
    std::string out = printed([&] { EXPECT_EQ(frame_del(&q_, &stray), -1); });
    EXPECT_NE(out.find("frame_del: no frame"), std::string::npos);
}

} // namespace
