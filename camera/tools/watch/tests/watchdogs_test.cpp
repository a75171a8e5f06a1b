// The watchdogs' passes driven one at a time in a private root with a
// recording world: what each pass runs and logs, pass by pass.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <cam_test/root.h>
#include <linkwatch/linkwatch.h>
#include <logtrim/logtrim.h>
#include <nvram/nvram.h>
#include <procwatch/procwatch.h>
#include <wanwatch/wanwatch.h>
#include <watch/watch_fixture.h>

namespace
{

using V = std::vector<std::string>;

// Each test gets a fresh temporary root and a fresh recording World; the store is closed after
// every test.
class Watchdogs : public ::testing::Test
{
  protected:
    void TearDown() override { nvram_close(); }
    void set(const char *key, const char *value) { nvram_set_no_modify_flag(key, value); }

    cam_test::TempRoot root;
    watch_test::World world;
};

} // namespace

TEST_F(Watchdogs, ProcwatchRestartsWhatStoppedAndRebootsOnTheFourthStaleWebServer)
{
    set("Properties.PTZ.PTZ", "YES");
    ProcWatch w;
    procwatch_init(&w);
    WatchOps ops = world.ops();

    /* Heartbeats never set: every daemon is restarted on the first pass. */
    procwatch_pass(&w, &ops);
    // For each stopped daemon the restart command comes first and then its log line, in the order
    // ptz, event, httpd.
    EXPECT_EQ(world.take(), (V{"run: killall -9 ptz; ptz&", "log: [procwatch] ptz restart",
                               "run: killall -9 event; event&", "log: [procwatch] event restart",
                               "run: killall -9 httpd; httpd&", "log: [procwatch] httpd restart"}));

    /* The PTZ and event daemons come back; the web server does not. */
    const V httpd = {"run: killall -9 httpd; httpd&", "log: [procwatch] httpd restart"};
    // ptz and event heartbeats move on every pass, while httpd's never does, so only the web
    // server is restarted; on pass 4 the restart is followed by the reboot.
    for (int pass = 2; pass <= 4; pass++) {
        SCOPED_TRACE(pass);
        set("ptz_alive", std::to_string(pass).c_str());
        set("event_alive", std::to_string(pass).c_str());
        procwatch_pass(&w, &ops);
        V want = httpd;
        if (pass == 4) {
            want.push_back("log: [procwatch] system reboot");
            want.push_back("run: reboot");
        }
        EXPECT_EQ(world.take(), want) << "restarts so far " << w.restarts;
    }

    /* A heartbeat between the restarts clears the count. */
    ProcWatch again;
    procwatch_init(&again);
    set("ptz_alive", "1");
    set("event_alive", "1");
    set("httpd_alive", "1");
    int reboots = 0;
    // httpd's heartbeat moves only at pass 4, between its restarts. The test expects no reboot
    // over six passes and a restart count of 2 at the end.
    for (int pass = 1; pass <= 6; pass++) {
        if (pass == 4)
            set("httpd_alive", "2");
        set("ptz_alive", std::to_string(10 + pass).c_str());
        set("event_alive", std::to_string(10 + pass).c_str());
        procwatch_pass(&again, &ops);
        for (auto &e : world.take())
            reboots += e == "run: reboot";
    }
    EXPECT_EQ(reboots, 0);
    EXPECT_EQ(again.restarts, 2);

    /* During a firmware upgrade the web server is left alone. */
    cam_test::write_file(root.path("/tmp/firmware_upgrade"), "");
    set("ptz_alive", "100");
    set("event_alive", "100");
    // With the upgrade marker file present, the stale web server yields only the log line, with no
    // restart.
    procwatch_pass(&again, &ops);
    EXPECT_EQ(world.take(), (V{"log: [procwatch] Firmware upgrade"}));

    /* A heartbeat only has to move, whatever its text holds: text after a
     * number, a counter past LONG_MAX, a word. */
    const std::pair<const char *, const char *> moves[] = {
        {"101 s", "101.5"},
        {"9223372036854775808", "9223372036854775809"},
        {"9223372036854775810", "-9223372036854775809"},
        {"tick", "tock"},
        {"101 s", "102 s"},
    };
    // Each row differs from the row before it in both heartbeats, so neither daemon counts as
    // stale even though the values are not plain numbers.
    for (auto [ptz, event] : moves) {
        SCOPED_TRACE(std::string(ptz) + " " + event);
        set("ptz_alive", ptz);
        set("event_alive", event);
        procwatch_pass(&again, &ops);
        EXPECT_EQ(world.take(), (V{"log: [procwatch] Firmware upgrade"}));
    }
    /* And one that stays, however it is written, restarts its daemon. */
    set("event_alive", "103 s");
    // ptz stays at "101 s" from the last row while event moves, so only ptz is restarted.
    procwatch_pass(&again, &ops);
    EXPECT_EQ(world.take(), (V{"run: killall -9 ptz; ptz&", "log: [procwatch] ptz restart",
                               "log: [procwatch] Firmware upgrade"}));
}

TEST_F(Watchdogs, ProcwatchWithoutPtzLeavesThePtzDaemonAlone)
{
    set("Properties.PTZ.PTZ", "no");
    ProcWatch w;
    procwatch_init(&w);
    WatchOps ops = world.ops();
    procwatch_pass(&w, &ops);
    for (auto &e : world.take())
        EXPECT_EQ(e.find("ptz"), std::string::npos) << e;
}

// The aside file is pre-filled with "older" (5 bytes), so its size afterwards tells whether the
// log replaced it: 200000 bytes stays in place, and 200001 bytes is moved.
TEST_F(Watchdogs, LogtrimMovesALogAsideAboveItsLimit)
{
    struct {
        const char *path;
        size_t size;
        bool moved;
    } rows[] = {
        {"/tmp/messages", 200000, false},
        {"/tmp/messages", 200001, true},
        {"/tmp/ConnectionLog", 200001, true},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.path) + " " + std::to_string(r.size));
        std::string path = root.path(r.path), aside = path + ".1";
        cam_test::write_file(aside, "older");
        cam_test::write_file(path, std::string(r.size, 'x'));
        testing::internal::CaptureStdout();
        logtrim_pass();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("size = " + std::to_string(r.size) + "\n"), std::string::npos) << out;
        EXPECT_EQ(cam_test::read_file(aside).size(), r.moved ? r.size : 5u);
        EXPECT_EQ(access(path.c_str(), F_OK) == 0, !r.moved);
        unlink(path.c_str());
    }
}

TEST_F(Watchdogs, LogtrimRemovesWhatIsInTheWayOrEmptiesTheLogInPlace)
{
    std::string path = root.path("/tmp/messages"), aside = path + ".1";
    auto pass = [] {
        testing::internal::CaptureStdout();
        logtrim_pass();
        return testing::internal::GetCapturedStdout();
    };

    /* A link in the way is replaced, never followed. */
    std::string outside = root.path("/outside");
    cam_test::write_file(outside, "keep");
    // The aside path is a link to a file outside; after the pass it must hold the log's 200001
    // bytes while the outside file keeps "keep".
    ASSERT_EQ(symlink(outside.c_str(), aside.c_str()), 0);
    cam_test::write_file(path, std::string(200001, 'x'));
    pass();
    EXPECT_EQ(cam_test::read_file(aside).size(), 200001u);
    EXPECT_EQ(cam_test::read_file(outside), "keep");
    unlink(aside.c_str());

    /* A directory (here not empty) cannot be removed that way: reported, and
     * the log emptied where it is, pass after pass, instead of growing. */
    cam_test::write_file(aside + "/kept", "kept");
    std::string reported = "[logtrim] cannot move ";
    reported += path;
    reported += " to ";
    reported += aside;
    for (int n = 0; n < 2; n++) {
        SCOPED_TRACE(n);
        // The descriptor is opened with O_APPEND to stand for a logger that keeps the file open
        // across the trim.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0);
        std::string big(200001, 'x');
        ASSERT_EQ(write(fd, big.data(), big.size()), (ssize_t)big.size());
        std::string out = pass();
        EXPECT_NE(out.find(reported), std::string::npos) << out;
        EXPECT_EQ(cam_test::read_file(path), "") << "emptied in place";
        /* The writer that holds it open goes on writing into the same file. */
        ASSERT_EQ(write(fd, "next\n", 5), 5);
        close(fd);
        EXPECT_EQ(cam_test::read_file(path), "next\n");
        EXPECT_EQ(cam_test::read_file(aside + "/kept"), "kept");
        unlink(path.c_str());
    }
}

TEST_F(Watchdogs, LogtrimPrintsSizesAbove2GiB)
{
    /* Sparse: no disk is used. */
    std::string path = root.path("/tmp/ConnectionLog");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // 3221225472 bytes is 3 GiB, which is beyond a signed 32-bit size; ftruncate makes the file
    // sparse.
    ASSERT_EQ(ftruncate(fd, 3221225472LL), 0);
    close(fd);
    testing::internal::CaptureStdout();
    logtrim_pass();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[logtrim] connection log file size = 3221225472\n"), std::string::npos)
        << out;
    struct stat st;
    ASSERT_EQ(stat((path + ".1").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3221225472LL);
}

TEST_F(Watchdogs, LinkwatchBringsEth0UpWhenItIsGone)
{
    WatchOps ops = world.ops();
    // The first listing includes eth0, so nothing runs. The second lacks it, so the pass runs
    // "ifconfig eth0 up" and prints the matched line in brackets, empty when there is no match.
    world.capture_out = "lo        Link encap:Local Loopback\n"
                        "eth0      Link encap:Ethernet  HWaddr 00:11:22:33:44:55\n";
    testing::internal::CaptureStdout();
    linkwatch_pass(&ops);
    EXPECT_EQ(world.take(), V{});
    world.capture_out = "lo        Link encap:Local Loopback\n";
    linkwatch_pass(&ops);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(world.take(), (V{"run: ifconfig eth0 up"}));
    EXPECT_EQ(out, "[linkwatch] eth0 = [eth0      Link encap:Ethernet  HWaddr 00:11:22:33:44:55]\n"
                   "[linkwatch] eth0 = []\n[linkwatch] ifconfig eth0 up\n");
}

TEST(EchoPage, TheAddressOfAnEchoPage)
{
    struct {
        const char *page;
        const char *addr;
    } rows[] = {
        {"<html><body>Current IP Address: 203.0.113.7</body></html>\n", "203.0.113.7"},
        {"<p>\nCurrent IP Address: 198.51.100.1<br>\nCurrent IP Address: 1.2.3.4\n",
         "198.51.100.1"},
        {"Current IP Address: 999.1.1.1</b>", ""},
        {"Current IP Address: 10.0.0.1; rm -rf /</b>", "10.0.0.1"},
        {"Current IP Address: </b>", ""},
        {"nothing here", ""},
    };
    for (auto &r : rows) {
        char addr[32];
        watch_parse_echo_page(r.page, addr, sizeof addr);
        EXPECT_STREQ(addr, r.addr) << r.page;
    }
}

namespace
{

/* Per pass of a schedule: the counter it ran at, whether it looked the
 * address up, and what it ran and logged. */
struct Pass {
    long counter;
    int lookups;
    V events;
};

} // namespace

TEST_F(Watchdogs, WanwatchSchedule)
{
    set("Properties.ZOPS.ZOPS", "yes");
    set("Network.ZOPS.Enabled", "yes");
    set("Network.ZOPS.UpdateInterval", "1800");
    set("Network.UPnP.NATTraversal.Enabled", "yes");
    set("Network.DNSUpdate.Enabled", "yes");
    set("Network.PublicIP", "192.0.2.1");
    WanWatch w;
    wanwatch_init(&w);
    WatchOps ops = world.ops();
    // start takes the first entry, the pass at 3600 the second, and the pass at 7200 the third,
    // which then answers every later lookup.
    world.addresses = {"192.0.2.1", "192.0.2.1", "198.51.100.9"};
    testing::internal::CaptureStdout();
    wanwatch_start(&w, &ops);
    EXPECT_EQ(world.lookups, 1);

    const V upnp = {"log: [wanwatch] upnp traversal update", "run: network upnp_restart"};
    const V zops = {"log: [wanwatch] update_zops 192.0.2.1", "run: network zops_restart"};
    const V zops_new = {"log: [wanwatch] update_zops 198.51.100.9", "run: network zops_restart"};
    const V ddns = {"log: [wanwatch] update_ddns 198.51.100.9", "run: network ddnsu_restart"};
    auto cat = [](V a, const V &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    /* Lookups only at start and on the hour; ZOPS every 1800 s and on a
     * change; the new address (seen at 7200) reaches ZOPS and DNS once. */
    const Pass table[] = {
        {0, 0, cat(upnp, zops)},
        {600, 0, {}},
        {1200, 0, {}},
        {1800, 0, zops},
        {2400, 0, {}},
        {3000, 0, {}},
        {3600, 1, cat(upnp, zops)},
        {4200, 0, {}},
        {4800, 0, {}},
        {5400, 0, zops},
        {6000, 0, {}},
        {6600, 0, {}},
        {7200, 1, cat(cat(upnp, zops_new), ddns)},
        {7800, 0, {}},
    };
    for (const Pass &p : table) {
        SCOPED_TRACE(p.counter);
        int before = world.lookups;
        // The counter before each pass must equal the row's counter, so the table also checks the
        // 600 s step.
        ASSERT_EQ(w.counter, p.counter);
        wanwatch_pass(&w, &ops);
        EXPECT_EQ(world.lookups - before, p.lookups);
        EXPECT_EQ(world.take(), p.events);
    }
    testing::internal::GetCapturedStdout();
    nvram_close();
    EXPECT_STREQ(nvram_get("Network.PublicIP"), "198.51.100.9");
}

TEST_F(Watchdogs, WanwatchKeepsItsAddressWhenNoPageAnswers)
{
    set("Network.PublicIP", "192.0.2.1");
    set("Network.DNSUpdate.Enabled", "yes");
    for (const char *interval : {"0", "soon", ""}) {
        set("Network.ZOPS.UpdateInterval", interval);
        WanWatch w;
        wanwatch_init(&w);
        EXPECT_EQ(w.zops_interval, 3600) << "interval \"" << interval << "\"";
    }
    WanWatch w;
    wanwatch_init(&w);
    WatchOps ops = world.ops();
    // start gets the address, and every later lookup, including the one at counter 3600, fails on
    // the "" entry that stays.
    world.addresses = {"203.0.113.5", ""};
    testing::internal::CaptureStdout();
    wanwatch_start(&w, &ops);
    for (int i = 0; i < 7; i++)
        wanwatch_pass(&w, &ops); /* counters 0 .. 3600 */
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(w.current, "203.0.113.5");
    // ZOPS and UPnP are not enabled in this test, and DDNS needs a change, which never comes
    // because the failed lookup keeps the address.
    EXPECT_EQ(world.take(), V{}) << "no change was seen";
    nvram_close();
    // The stored key differed from the looked-up address at counter 0, so that pass wrote the new
    // value.
    EXPECT_STREQ(nvram_get("Network.PublicIP"), "203.0.113.5");
}

TEST_F(Watchdogs, DnswatchSchedule)
{
    set("Properties.ZOPS.ZOPS", "yes");
    set("Network.DNSUpdate.Enabled", "yes");
    set("Network.UPnP.NATTraversal.Enabled", "yes");
    set("Network.UPnP.NATTraversal.ExternalIPAddress", "192.0.2.1");
    DnsWatch w;
    dnswatch_init(&w);
    WatchOps ops = world.ops();
    // A single entry answers every lookup, including both lookups of each pass.
    world.addresses = {"192.0.2.1"};
    testing::internal::CaptureStdout();
    dnswatch_start(&w, &ops);
    /* A stable address: the forced ZOPS refresh on the eighth pass. */
    for (int pass = 1; pass <= 8; pass++) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(w.counter, (pass - 1) * 3600L);
        dnswatch_pass(&w, &ops);
        EXPECT_EQ(world.take(), pass == 8 ? (V{"log: [dnswatch] update zops : 25200",
                                               "run: network zops_restart"})
                                          : V{});
    }
    // Reset to 0 by the forced refresh, then stepped by 3600.
    EXPECT_EQ(w.counter, 3600);

    /* A new address the router does not forward yet. */
    world.addresses = {"198.51.100.2"};
    // Both lookups return the new address. It differs from the known one and is not in the
    // router's external address, so UPnP restarts; then the change logs the old address and
    // restarts ZOPS and DDNS. The counter is at 3600, so no forced refresh is due.
    dnswatch_pass(&w, &ops);
    EXPECT_EQ(world.take(),
              (V{"log: [dnswatch] upnp traversal not work", "run: network upnp_restart",
                 "log: [dnswatch] public ip change 192.0.2.1", "run: network zops_restart",
                 "run: network ddnsu_restart"}));

    /* No page answering: both checks of the pass are skipped. */
    world.addresses = {""};
    int before = world.lookups;
    // Both lookups fail, so nothing runs and the known address stays; the counter, now 7200, is
    // below the forced-refresh limit.
    dnswatch_pass(&w, &ops);
    EXPECT_EQ(world.lookups - before, 2);
    EXPECT_EQ(world.take(), V{});
    EXPECT_STREQ(w.known, "198.51.100.2");
    testing::internal::GetCapturedStdout();
}
