/*
 * Tests the devsim layer itself. A device registered with DEVSIM_REGISTER claims the paths under
 * its prefix. dev_open, dev_ioctl, dev_read, dev_mmap, dev_write and dev_close on those paths go
 * to its ops, each open with its own private block. Other paths open files beneath the temporary
 * root. The echo device reflects its requests so that the routing can be seen. Further tests check
 * that fault files under /sim/faults fire as many times as their count says, or on every look when
 * the file is empty, and use inotify to show that logging and polled fault lookups do not reopen a
 * file on each call.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cam_test/root.h>
#include <cam_test/util.h>
#include <devsim/devsim.h>

namespace
{

// The per-open private block, priv_size bytes long. A fresh open reads back req=0, which shows
// that last_request starts at zero.
struct EchoState {
    int last_request;
    char page[4096];
    int *closed_counter;
};
// Counts closes across all echo opens. Each open stores its address in its block, and echo_close
// increments it.
int closes = 0;

// Any path containing "missing" fails with ENOENT, and dev_open passes that errno on to its
// caller.
int echo_open(void *priv, const char *path, int)
{
    if (strstr(path, "missing")) {
        errno = ENOENT;
        return -1;
    }
    ((EchoState *)priv)->closed_counter = &closes;
    return 0;
}
int echo_ioctl(void *priv, unsigned long req, void *arg)
{
    auto *s = (EchoState *)priv;
    s->last_request = (int)req;
    *(int *)arg = (int)req * 2;
    return 0;
}
void *echo_mmap(void *priv, size_t len, int, off_t off)
{
    auto *s = (EchoState *)priv;
    // Maps only at offset 0 and at most the 4096-byte page, so a 1 MiB request fails with EINVAL.
    if (off != 0 || len > sizeof s->page) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    strcpy(s->page, "frame");
    // dev_mmap hands this page back to the caller, which then reads "frame" through the returned
    // pointer.
    return s->page;
}
ssize_t echo_read(void *priv, void *buf, size_t n)
{
    auto *s = (EchoState *)priv;
    return snprintf((char *)buf, n, "req=%d", s->last_request);
}
void echo_close(void *priv)
{
    (*((EchoState *)priv)->closed_counter)++;
}

// munmap and write are left null. The test below shows that dev_write then returns -1 while
// dev_munmap still returns 0.
const DevSimOps echo_ops = {
    .name = "echo",
    .prefix = "/dev/echo",
    .priv_size = sizeof(EchoState),
    .open = echo_open,
    .ioctl = echo_ioctl,
    .mmap = echo_mmap,
    .munmap = nullptr,
    .read = echo_read,
    .write = nullptr,
    .close = echo_close,
};
DEVSIM_REGISTER(echo_ops)

} // namespace

TEST(DevSim, ClaimedPathsAreServedInProcess)
{
    cam_test::TempRoot root;
    int a = dev_open("/dev/echo0", O_RDWR);
    int b = dev_open("/dev/echo1", O_RDWR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(a, b);
    int out = 0;
    EXPECT_EQ(dev_ioctl(a, 21, &out), 0);
    EXPECT_EQ(out, 42);
    char buf[32] = {0};
    EXPECT_GT(dev_read(a, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "req=21");
    EXPECT_GT(dev_read(b, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "req=0"); /* state is per open */
    void *p = dev_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, a, 0);
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_STREQ((char *)p, "frame");
    EXPECT_EQ(dev_mmap(nullptr, 1 << 20, PROT_READ, MAP_SHARED, a, 0), MAP_FAILED);
    EXPECT_EQ(dev_munmap(p, 4096), 0);
    EXPECT_EQ(dev_write(a, "x", 1), -1);
    int before = closes;
    EXPECT_EQ(dev_close(a), 0);
    EXPECT_EQ(dev_close(b), 0);
    EXPECT_EQ(closes, before + 2);
    errno = 0;
    EXPECT_EQ(dev_open("/dev/echo_missing", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(DevSim, OtherPathsGoToFilesUnderTheRoot)
{
    cam_test::TempRoot root;
    cam_test::write_file(root.path("/proc/fcap/fcap_dev0/denoise"), "0");
    int fd = dev_open("/proc/fcap/fcap_dev0/denoise", O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dev_write(fd, "1", 1), 1);
    EXPECT_EQ(dev_close(fd), 0);
    EXPECT_EQ(cam_test::read_file(root.path("/proc/fcap/fcap_dev0/denoise")), "1");
    // A path outside every device prefix, with no file under the root, fails.
    EXPECT_EQ(dev_open("/dev/nothing-here", O_RDONLY), -1);
}

TEST(DevSim, FaultsFireAsOftenAsArmedAndLogsAppend)
{
    cam_test::TempRoot root;
    EXPECT_EQ(devsim_fault("echo", "open"), 0);
    // A count of 2 fires exactly twice; before the file exists the fault does not fire.
    cam_test::write_file(root.path("/sim/faults/echo.open"), "2");
    EXPECT_EQ(devsim_fault("echo", "open"), 1);
    EXPECT_EQ(devsim_fault("echo", "open"), 1);
    EXPECT_EQ(devsim_fault("echo", "open"), 0);
    // An empty fault file fires on every look.
    cam_test::write_file(root.path("/sim/faults/echo.sync"), "");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(devsim_fault("echo", "sync"), 1);
    devsim_log("echo", "VIDIOCSYNC %d", 1);
    devsim_log("echo", "VIDIOCSYNC %d", 2);
    // Each log call appends one line ending in a newline.
    EXPECT_EQ(cam_test::read_file(root.path("/sim/echo.log")), "VIDIOCSYNC 1\nVIDIOCSYNC 2\n");
}

namespace
{

/* Opens of files in dir while f runs, as inotify reports them. */
int opens_in(const std::string &dir, const std::function<void()> &f)
{
    // Non-blocking, so the read loop below ends once the queued events are drained instead of
    // waiting.
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in < 0 || inotify_add_watch(in, dir.c_str(), IN_OPEN) < 0)
        return -1;
    f();
    int opens = 0;
    // Aligned so that the buffer can be read as inotify_event records.
    alignas(struct inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0) {
        for (char *p = buf; p < buf + n;) {
            auto *ev = (struct inotify_event *)p;
            opens += (ev->mask & IN_OPEN) != 0;
            // Events vary in length: a fixed header followed by len bytes of name.
            p += sizeof(struct inotify_event) + ev->len;
        }
    }
    close(in);
    return opens;
}

} // namespace

TEST(DevSim, PerFrameLogLinesAndFaultLooksDoNotOpenAFileEachTime)
{
    cam_test::TempRoot root;
    // This first line opens the log before watching starts, so the 200 lines that follow must
    // reuse the open log and show no opens.
    devsim_log("echo", "open");
    // The empty fault file makes every poll fire, giving 200 fires below.
    cam_test::write_file(root.path("/sim/faults/echo.frame"), "");
    int opens = opens_in(root.path("/sim"), [&] {
        for (int i = 0; i < 200; i++)
            devsim_log("echo", "frame %d", i);
    });
    EXPECT_EQ(opens, 0);
    int fires = 0;
    opens = opens_in(root.path("/sim/faults"), [&] {
        for (int i = 0; i < 200; i++)
            fires += devsim_fault_poll("echo", "frame");
    });
    EXPECT_LE(opens, 2); /* the first look, and one more on a slow second */
    EXPECT_EQ(fires, 200);
    std::string log = cam_test::read_file(root.path("/sim/echo.log"));
    // 201 lines: the first "open" line plus the 200 frame lines.
    EXPECT_EQ(cam_test::count_of(log, "\n"), 201);
    EXPECT_NE(log.find("frame 199\n"), std::string::npos);

    /* A log removed under the simulator is started afresh within a second. */
    unlink(root.path("/sim/echo.log").c_str());
    EXPECT_TRUE(cam_test::wait_until(
        [&] {
            devsim_log("echo", "after");
            return cam_test::read_file(root.path("/sim/echo.log")).find("after") !=
                   std::string::npos;
        },
        3000, 50));
}

TEST(DevSim, PolledFaultFiresItsCountExactlyAndIsSeenWithinASecond)
{
    cam_test::TempRoot root;
    // Nothing fires before the fault file exists.
    EXPECT_EQ(devsim_fault_poll("echo", "frame"), 0);
    cam_test::write_file(root.path("/sim/faults/echo.frame"), "3");
    int fires = 0;
    EXPECT_TRUE(cam_test::wait_until(
        [&] { return (fires += devsim_fault_poll("echo", "frame")) > 0; }, 3000, 10));
    for (int i = 0; i < 20; i++)
        fires += devsim_fault_poll("echo", "frame");
    // Across all the polls the fault fired exactly its count of 3.
    EXPECT_EQ(fires, 3);
    // Once spent, the fault file is rewritten as "0\n".
    EXPECT_EQ(cam_test::read_file(root.path("/sim/faults/echo.frame")), "0\n");
}
