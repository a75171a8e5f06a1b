// Over a thousand passes the watchdogs' descriptors and memory stay where
// they were once warmed up: the programs on a compressed clock, and the
// passes of procwatch and linkwatch (whose every pass starts commands, too
// slow for a thousand real ones on a loaded machine) in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/wait.h>

#include <cambase/base.h>
#include <cam_test/child.h>
#include <cam_test/root.h>
#include <cam_test/util.h>
#include <linkwatch/linkwatch.h>
#include <nvram/nvram.h>
#include <procwatch/procwatch.h>
#include <watch/watch_fixture.h>

/* The sanitizer's count of allocated bytes, when the build has one. */
extern "C" size_t __sanitizer_get_current_allocated_bytes(void) __attribute__((weak));

namespace
{

int count_fds(const std::string &proc)
{
    int n = 0;
    DIR *d = opendir((proc + "/fd").c_str());
    if (!d)
        return -1;
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; /* the directory's own descriptor while it is read */
}

/* The fewest descriptors seen over a short while: a request in flight
 * holds one for a moment. */
int open_fds(const std::string &proc)
{
    int least = 1 << 30;
    for (int i = 0; i < 100; i++) {
        least = std::min(least, count_fds(proc));
        usleep(2000);
    }
    return least;
}

struct Program {
    const char *name;
    const char *scale;  /* so that a pass waits a few milliseconds */
    const char *marker; /* one line of this per pass, in its output or log */
};

class WatchdogsFlat : public ::testing::TestWithParam<Program>
{
  protected:
    void SetUp() override
    {
        for (auto [k, v] : std::initializer_list<std::pair<const char *, const char *>>{
                 {"Properties.PTZ.PTZ", "yes"},
                 {"Properties.ZOPS.ZOPS", "yes"},
                 {"Properties.ImageSource.Sensor", "tw9910"},
                 {"user.username", "admin"},
                 {"user.password", "pw"}})
            nvram_set_no_modify_flag(k, v);
        std::string page = "http://127.0.0.1:" + std::to_string(http.port()) + "/";
        nvram_set_no_modify_flag("Network.PublicIP.EchoPages", page.c_str());
        nvram_close();
        http.set_body("<body>Current IP Address: 192.0.2.44</body>\n");
        cam_test::write_file(root.path("/tmp/messages"), "boot\n");
    }

    cam_test::TempRoot root;
    watch_test::HttpPeer http;
};

} // namespace

TEST_P(WatchdogsFlat, DescriptorsAndMemoryStayFlatOverAThousandPasses)
{
    const Program &p = GetParam();
    std::string log = root.path("/syslog");
    const char *asan = getenv("ASAN_OPTIONS");
    /* Freed memory goes back to use at once, so what is kept shows. */
    cam_test::Child watchdog;
    ASSERT_EQ(watchdog.start(
                  {std::string(CAM_BIN_DIR "/") + p.name}, root.path("/out"),
                  {std::string("CAM_TIME_SCALE=") + p.scale, "CAM_SYSLOG_FILE=" + log,
                   std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=0"}),
              0);
    const pid_t pid = watchdog.pid();
    auto passes = [&] {
        return cam_test::count_of(cam_test::read_file(root.path("/out")) + cam_test::read_file(log),
                                  p.marker);
    };
    /* Warmed up after 1000 passes (the allocator's and the store's caches
     * fill over the first few hundred). */
    std::string proc = "/proc/" + std::to_string(pid);
    ASSERT_TRUE(cam_test::wait_until([&] { return passes() >= 1000; }, 300000, 20))
        << cam_test::read_file(root.path("/out"));
    int fds = open_fds(proc);
    long rss = cam_test::proc_status(pid, "VmRSS:");
    ASSERT_TRUE(cam_test::wait_until([&] { return passes() >= 2000; }, 300000, 50))
        << passes() << " passes";
    int fds_after = open_fds(proc);
    long rss_after = cam_test::proc_status(pid, "VmRSS:");
    watchdog.stop(0);
    EXPECT_LE(fds_after, fds);
    EXPECT_LT(rss_after - rss, 512) << "kB, from " << rss;
    printf("%s: %d descriptors, %ld kB then %ld kB\n", p.name, fds, rss, rss_after);
}

INSTANTIATE_TEST_SUITE_P(
    Each, WatchdogsFlat,
    ::testing::Values(Program{"logtrim", "0.00005", "[logtrim] log file size = "},
                      Program{"wanwatch", "0.00003", "[wanwatch] update_zops "},
                      Program{"dnswatch", "0.000005", "[dnswatch] Update_DDNS_ZOPS"},
                      Program{"vidwatch", "0.0005", "get_video_status: status = 0\n"}),
    [](const ::testing::TestParamInfo<Program> &i) { return std::string(i.param.name); });

TEST(WatchdogPassesFlat, ProcwatchAndLinkwatch)
{
    cam_test::TempRoot root;
    nvram_set_no_modify_flag("Properties.PTZ.PTZ", "yes");
    watch_test::World world;
    world.capture_out = "lo        Link encap:Local Loopback\n";
    WatchOps ops = world.ops();
    ProcWatch w;
    procwatch_init(&w);
    testing::internal::CaptureStdout();
    int fds = 0;
    size_t heap = 0;
    for (int pass = 1; pass <= 2000; pass++) {
        if (pass % 3 == 0)
            nvram_set_no_modify_flag("httpd_alive", std::to_string(pass).c_str());
        procwatch_pass(&w, &ops);
        linkwatch_pass(&ops);
        world.take();
        if (pass == 1000) {
            fds = open_fds("/proc/self");
            heap = __sanitizer_get_current_allocated_bytes
                       ? __sanitizer_get_current_allocated_bytes()
                       : 0;
        }
    }
    testing::internal::GetCapturedStdout();
    EXPECT_LE(open_fds("/proc/self"), fds);
    if (__sanitizer_get_current_allocated_bytes) {
        EXPECT_LT(__sanitizer_get_current_allocated_bytes(), heap + 64 * 1024);
    }
    nvram_close();
}
