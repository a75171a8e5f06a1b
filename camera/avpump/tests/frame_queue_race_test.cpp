// Record frame queue under concurrent pushers and the recorder's drain. Also
// built with ThreadSanitizer and AddressSanitizer (frame_queue_race_test.cmake).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include <avpump/frame_queue.h>
#include <cam_test/root.h>

namespace
{

TEST(FrameQueueRace, PushersAndTheDrainingReaderKeepTheQueueConsistent)
{
    cam_test::TempRoot root;
    setenv("CAM_SYSLOG_FILE", root.path("/syslog.txt").c_str(), 1);
    FrameQueue q{};
    frame_queue_init(&q);
    // The pushers write far more bytes than this 256 KiB limit, so the final check that the byte
    // count stays within it exercises the queue under steady overflow.
    frame_queue_set_limit(&q, 256 * 1024);

    constexpr int kPushers = 3;
    constexpr int kFrames = 3000;
    std::atomic<bool> done{false};
    std::atomic<int> drained{0};

    // Each frame carries its type in its first byte and the low 8 bits of its sequence in its
    // last, so the reader can catch data that does not match its header; the fourth argument is
    // true for every 30th sequence (0, 30, 60 and so on).
    auto pusher = [&](int type, size_t len) {
        std::vector<uint8_t> data(len);
        for (int seq = 0; seq < kFrames; seq++) {
            data[0] = (uint8_t)type;
            data[len - 1] = (uint8_t)seq;
            frame_push(&q, type, seq % 30 == 0, seq, data.data(), len);
            if (seq % 64 == 0)
                std::this_thread::yield();
        }
    };

    /* The recorder's way: lock from a time on, walk, write and delete. The
     * sequence of each type must only grow along the walk. */
    std::atomic<bool> order_ok{true};
    std::thread reader([&] {
        struct timeval epoch = {0, 0};
        while (!done.load()) {
            std::map<int, int> last;
            Frame *f = frame_find_from(&q, &epoch);
            while (f) {
                if (f->data[0] != (uint8_t)f->type ||
                    f->data[f->length - 1] != (uint8_t)f->sequence)
                    order_ok = false;
                auto it = last.find(f->type);
                if (it != last.end() && f->sequence <= it->second)
                    order_ok = false;
                last[f->type] = f->sequence;
                // The next frame is fetched before the current one is returned and deleted, as f
                // is not used after frame_return_and_del.
                Frame *n = frame_next(&q, f);
                frame_return_and_del(&q, f);
                drained++;
                f = n;
            }
        }
    });

    std::vector<std::thread> pushers;
    pushers.emplace_back(pusher, 3, 20000); /* H.264 source profile */
    pushers.emplace_back(pusher, 2, 7000);  /* MJPEG */
    pushers.emplace_back(pusher, FRAME_TYPE_PCM, 3200);
    for (auto &t : pushers)
        t.join();
    // Set only after every pusher has joined, so the reader keeps draining until pushing stops;
    // frames left from its last pass stay queued for the checks below.
    done = true;
    reader.join();

    EXPECT_TRUE(order_ok.load());
    EXPECT_GT(drained.load(), 0);
    size_t sum = 0;
    // With all threads ended, no remaining frame may still be locked, and their lengths must add
    // up to the queue's byte count.
    for (Frame *f = q.head; f; f = f->next) {
        EXPECT_EQ(f->lock, 0);
        sum += f->length;
    }
    EXPECT_EQ(sum, q.bytes);
    EXPECT_LE(q.bytes, q.limit);
    frame_queue_destroy(&q);
    unsetenv("CAM_SYSLOG_FILE");
    (void)kPushers;
}

} // namespace
