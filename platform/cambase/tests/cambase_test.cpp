#include <gtest/gtest.h>
#include <algorithm>

#include <atomic>
#include <chrono>
#include <climits>
#include <optional>
#include <vector>
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cambase/base.h>
#include <cambase/fifo.h>
#include <cambase/login_guard.h>
#include <cam_test/root.h>
#include <cam_test/util.h>

/* The stubs on PATH, also when the binary runs without ctest's environment:
 * never the machine's own killall or reboot. */
[[maybe_unused]] static const int test_environment = (cam_test::use_test_environment(), 0);

TEST(CamPath, PrefixesOnlyAbsolutePathsUnderARoot)
{
    unsetenv("CAM_ROOT");
    EXPECT_EQ(cam_path("/tmp/stream"), "/tmp/stream");
    cam_test::TempRoot root;
    EXPECT_EQ(cam_path("/tmp/stream"), root.dir() + "/tmp/stream");
    EXPECT_EQ(cam_path("relative/x"), "relative/x");

    char small[8];
    EXPECT_EQ(cam_path_buf("/tmp/stream", small, sizeof small), nullptr);
    char big[256];
    ASSERT_NE(cam_path_buf("/proc/fcap", big, sizeof big), nullptr);
    EXPECT_EQ(std::string(big), root.dir() + "/proc/fcap");
}

TEST(ShellQuote, PlainWordsStayAsTheyAreEverythingElseIsOneLiteralWord)
{
    struct Case {
        const char *word, *quoted;
    } cases[] = {
        {"/tmp/spook.conf", "/tmp/spook.conf"},
        {"/proc/fcap/fcap_dev0/denoise", "/proc/fcap/fcap_dev0/denoise"},
        {"", "''"},
        {"/tmp/a b", "'/tmp/a b'"},
        {"/x;touch y", "'/x;touch y'"},
        {"it's", "'it'\\''s'"},
        {"$(id)`id`|&<>*?~!#", "'$(id)`id`|&<>*?~!#'"},
        {"line\nend", "'line\nend'"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(shell_quote(c.word), c.quoted) << c.word;
        /* The shell reads the quoted text back as the one word it was. */
        auto r = spawn({"sh", "-c", "printf %s " + shell_quote(c.word)});
        EXPECT_EQ(r.out, c.word) << c.word;
    }
}

TEST(ShellQuote, PathUnderARootWithABlankAndASemicolonStaysInsideIt)
{
    cam_test::TempRoot outer;
    std::string root = outer.path("/cam root;touch INJECTED;x");
    std::filesystem::create_directories(root + "/proc");
    setenv("CAM_ROOT", root.c_str(), 1);
    std::string line = "echo 1 > " + cam_path_quoted("/proc/denoise");
    EXPECT_EQ(run_shell(line.c_str()), 0);
    EXPECT_EQ(cam_test::read_file(root + "/proc/denoise"), "1\n");
    EXPECT_FALSE(std::filesystem::exists("INJECTED"));
    std::filesystem::remove("INJECTED");
    EXPECT_FALSE(std::filesystem::exists(outer.path("/cam")));
    setenv("CAM_ROOT", outer.dir().c_str(), 1);
}

TEST(RunShellWhile, GivingUpEndsTheCommandAndWhatItStarted)
{
    cam_test::TempRoot root;
    std::string mark = root.path("/tmp/late");
    EXPECT_EQ(run_shell_while("exit 3", [] { return 1; }), 3 << 8);
    static std::atomic<int> polls{0};
    polls = 0;
    auto t0 = std::chrono::steady_clock::now();
    int r = run_shell_while(("(sleep 3; touch " + mark + ") & sleep 30").c_str(),
                            [] { return ++polls < 10 ? 1 : 0; });
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r, -1);
    /* Given up after ten polls, not after the line's 30 s; and before the
     * background part would have acted, so that its mark means it survived. */
    EXPECT_LT(s, 2.5);
    sleep(4);
    EXPECT_NE(access(mark.c_str(), F_OK), 0) << "what the line started survived";
}

TEST(Spawn, PassesArgvVerbatimWithoutAShell)
{
    auto r = spawn({"printf", "%s|", "a b", "$(touch /tmp/never)", ";rm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "a b|$(touch /tmp/never)|;rm|");
}

TEST(Spawn, FeedsStdinCollectsBothOutputsAndExtraEnvironment)
{
    SpawnOptions o;
    o.stdin_data = std::string(200000, 'x'); /* larger than a pipe buffer */
    o.env = {"CAM_SPAWN_TEST=hello"};
    auto r = spawn({"sh", "-c", "wc -c; echo $CAM_SPAWN_TEST >&2; exit 3"}, o);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "200000\n");
    EXPECT_EQ(r.err, "hello\n");
}

TEST(Spawn, TimeOutKillsTheWholeProcessGroup)
{
    cam_test::TempRoot root;
    std::string mark = root.path("/tmp/grandchild");
    SpawnOptions o;
    o.timeout_ms = 300;
    auto r = spawn({"sh", "-c", "(sleep 2; touch " + mark + ") & sleep 30"}, o);
    EXPECT_TRUE(r.timed_out);
    sleep(3);
    EXPECT_NE(access(mark.c_str(), F_OK), 0) << "grandchild survived the time-out";
}

TEST(Spawn, MissingProgramGives127)
{
    EXPECT_EQ(spawn({"no-such-program-here"}).status, 127);
}

TEST(HostGuard, RefusesHostCommandsOutsideAPrivateRoot)
{
    unsetenv("CAM_ROOT");
#ifndef CAM_ON_CAMERA
    EXPECT_EQ(run_shell("killall spook"), -1);
    EXPECT_EQ(run_shell("  reboot"), -1);
    EXPECT_EQ(spawn({"/sbin/reboot"}).status, -1);
#endif
    EXPECT_EQ(run_shell("true"), 0);
    cam_test::TempRoot root;
    /* With a root the stub on PATH takes the call and records it. */
    EXPECT_EQ(run_shell("killall spook"), 0);
    EXPECT_NE(cam_test::read_file(root.path("/stub.log")).find("killall spook"), std::string::npos);
}

/* A recording stand-in for a host command: appends "killall ARGS" to the
 * file marker, nothing else. */
void write_fake_killall(const std::string &file, const std::string &marker)
{
    cam_test::write_file(file, "#!/bin/sh\nprintf 'killall %s\\n' \"$*\" >> '" + marker + "'\n");
    chmod(file.c_str(), 0755);
}

/* Under a private root a host command runs only from the root's bin/ or the
 * stub folder, whichever way it is started; anywhere else it is refused with
 * one log line that names it and where it resolved. Every PATH here holds a
 * recording fake killall (outside the root and the stubs) before the
 * machine's folders, so the machine's own killall can never run. */
TEST(HostGuard, AHostCommandRunsOnlyFromTheRootsBinOrTheStubs)
{
    /* Made first: the root of each case below is the one in CAM_ROOT. */
    cam_test::TempRoot outside;
    const std::string host = outside.path("/host");
    std::filesystem::create_directories(host);
    const std::string host_marker = outside.path("/host-killall-ran");
    write_fake_killall(host + "/killall", host_marker);
    const std::string log = outside.path("/log");
    setenv("CAM_SYSLOG_FILE", log.c_str(), 1);
    const std::string tail = ":" + host + ":/usr/bin:/bin";

    enum class RootBin { none, fake, link_out };
    struct Case {
        const char *what;
        RootBin bin;
        std::string path; /* PATH, "<bin>" standing for the root's bin/ */
        std::string command;
        bool with_root;
        bool runs;
        std::string why; /* in the refusal's log line */
    } cases[] = {
        {"found in the root's bin", RootBin::fake, "<bin>" + tail, "killall", true, true, ""},
        {"given as a path into the root's bin", RootBin::fake, tail.substr(1), "<bin>/killall",
         true, true, ""},
        {"found in the stubs", RootBin::none, CAM_STUBS_DIR + tail, "killall", true, true, ""},
        {"found in a host folder", RootBin::none, tail.substr(1), "killall", true, false,
         "killall resolves to " + host + "/killall, outside "},
        {"given as a path into a host folder", RootBin::fake, "<bin>" + tail, host + "/killall",
         true, false, "resolves to " + host + "/killall, outside "},
        {"a link from the root's bin to outside", RootBin::link_out, "<bin>" + tail, "killall",
         true, false, "killall resolves to " + host + "/killall, outside "},
        {"not found at all", RootBin::none, "/nonexistent", "killall", true, false,
         "killall is not found on PATH"},
        {"no private root", RootBin::none, CAM_STUBS_DIR + tail, "killall", false, false,
         "outside a private root"},
    };
    const std::string old_path = getenv("PATH");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cam_test::TempRoot root;
        const std::string bin = root.path("/bin");
        std::filesystem::create_directories(bin);
        const std::string marker = root.path("/killall-ran");
        if (c.bin == RootBin::fake) {
            write_fake_killall(bin + "/killall", marker);
        } else if (c.bin == RootBin::link_out) {
            ASSERT_EQ(symlink((host + "/killall").c_str(), (bin + "/killall").c_str()), 0);
        }
        auto in_bin = [&](std::string text) {
            if (text.rfind("<bin>", 0) == 0)
                text.replace(0, 5, bin);
            return text;
        };
        setenv("PATH", in_bin(c.path).c_str(), 1);
        if (!c.with_root)
            unsetenv("CAM_ROOT");
        unlink(log.c_str());

        const std::string command = in_bin(c.command);
        const std::string line = command + " spook";
        char file[PATH_MAX] = "";
        EXPECT_EQ(cam_host_command_path(command.c_str(), file, sizeof file), c.runs ? 0 : -1);
        EXPECT_EQ(run_shell(line.c_str()), c.runs ? 0 : -1);
        EXPECT_EQ(run_shell_while(line.c_str(), [] { return 1; }), c.runs ? 0 : -1);
        EXPECT_EQ(spawn({command, "spook"}).status, c.runs ? 0 : -1);
        setenv("PATH", old_path.c_str(), 1);

        std::string logged = cam_test::read_file(log);
        if (c.runs) {
            EXPECT_EQ(cam_test::count_of(logged, "refused"), 0) << logged;
            std::string ran = c.bin == RootBin::fake ? cam_test::read_file(marker)
                                                     : cam_test::read_file(root.path("/stub.log"));
            EXPECT_EQ(cam_test::count_of(ran, "killall spook\n"), 3) << ran;
        } else {
            /* one line for each way in, naming the command and the place */
            EXPECT_EQ(cam_test::count_of(logged, "refused"), 4) << logged;
            EXPECT_EQ(cam_test::count_of(logged, c.why), 4) << logged;
            EXPECT_EQ(cam_test::count_of(logged, "run: refused \"" + line + "\""), 2) << logged;
            EXPECT_EQ(cam_test::count_of(logged, "spawn: refused " + command), 1) << logged;
            EXPECT_FALSE(std::filesystem::exists(marker));
        }
    }
    unsetenv("CAM_SYSLOG_FILE");
    EXPECT_FALSE(std::filesystem::exists(host_marker)) << cam_test::read_file(host_marker);
}

/* A line of several commands: each command's first word is guarded, not
 * only the line's, and a host command let through runs from the root's bin/
 * wherever it stands in the line. */
TEST(HostGuard, EveryCommandOfALineIsGuarded)
{
    cam_test::TempRoot outside;
    const std::string host_marker = outside.path("/host-killall-ran");
    write_fake_killall(outside.path("/killall"), host_marker);
    const std::string old_path = getenv("PATH");
    const char *lines[] = {
        "true; killall spook",  "true && killall spook", "false || killall spook",
        "true | killall spook", "true &killall spook",   "(killall spook)",
        "true\nkillall spook",  "{ killall spook; }",    "echo $(killall spook)",
        "echo `killall spook`",
    };
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        cam_test::TempRoot root;
        std::filesystem::create_directories(root.path("/bin"));
        const std::string marker = root.path("/killall-ran");
        setenv("PATH", (outside.dir() + ":/usr/bin:/bin").c_str(), 1);
        EXPECT_EQ(run_shell(line), -1);
        EXPECT_EQ(run_shell_while(line, [] { return 1; }), -1);

        write_fake_killall(root.path("/bin/killall"), marker);
        setenv("PATH", (root.path("/bin") + ":" + outside.dir() + ":/usr/bin:/bin").c_str(), 1);
        EXPECT_EQ(run_shell(line), 0);
        EXPECT_EQ(cam_test::count_of(cam_test::read_file(marker), "killall spook\n"), 1);
        setenv("PATH", old_path.c_str(), 1);
    }
    EXPECT_FALSE(std::filesystem::exists(host_marker)) << cam_test::read_file(host_marker);
}

/* spawn looks a host command up with the PATH its child gets. */
TEST(HostGuard, SpawnLooksUpWithTheChildsPath)
{
    cam_test::TempRoot outside;
    const std::string marker = outside.path("/host-killall-ran");
    write_fake_killall(outside.path("/killall"), marker);
    cam_test::TempRoot root;
    SpawnOptions o;
    o.env = {"PATH=" + outside.dir() + ":/usr/bin:/bin"};
    EXPECT_EQ(spawn({"killall", "spook"}, o).status, -1);
    EXPECT_FALSE(std::filesystem::exists(marker));
    /* the stubs of the test's PATH take the call */
    EXPECT_EQ(spawn({"killall", "spook"}).status, 0);
}

/* In a child: descriptors 0-2 of `closed` are closed, the others are a pipe.
 * After std_fds_open the closed ones are /dev/null, the pipe ones untouched,
 * and no other descriptor is left open. The exit code names what went wrong. */
int std_fds_child(const bool closed[3])
{
    int p[2];
    if (pipe(p) < 0)
        return 10;
    for (int fd = 0; fd <= 2; fd++) {
        if (!closed[fd] && dup2(p[0], fd) < 0)
            return 11;
    }
    close(p[0]);
    close(p[1]);
    /* With 0-2 open, the first free number: after the call it is free again. */
    int lowest = open("/dev/null", O_RDONLY);
    struct stat null_st;
    if (lowest < 3 || stat("/dev/null", &null_st) < 0)
        return 12;
    close(lowest);
    for (int fd = 0; fd <= 2; fd++) {
        if (closed[fd])
            close(fd);
    }
    std_fds_open();
    for (int fd = 0; fd <= 2; fd++) {
        struct stat st;
        if (fstat(fd, &st) < 0)
            return 20 + fd;
        bool is_null = S_ISCHR(st.st_mode) && st.st_rdev == null_st.st_rdev;
        if (closed[fd] != is_null || (!closed[fd] && !S_ISFIFO(st.st_mode)))
            return 30 + fd;
    }
    return open("/dev/null", O_RDONLY) == lowest ? 0 : 40;
}

TEST(StdFds, ClosedStandardDescriptorsBecomeDevNullAndOpenOnesStay)
{
    const bool cases[][3] = {
        {true, true, true},   {false, true, false},  {false, false, true},
        {true, false, false}, {false, false, false},
    };
    for (const auto &closed : cases) {
        SCOPED_TRACE(testing::Message() << closed[0] << closed[1] << closed[2]);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(std_fds_child(closed));
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(Log, GoesToTheFileNamedByTheEnvironment)
{
    cam_test::TempRoot root;
    setenv("CAM_SYSLOG_FILE", root.path("/log").c_str(), 1);
    cam_openlog("basetest");
    cam_syslog(LOG_ERR, "value %d", 42);
    unsetenv("CAM_SYSLOG_FILE");
    std::string log = cam_test::read_file(root.path("/log"));
    EXPECT_NE(log.find("basetest"), std::string::npos);
    EXPECT_NE(log.find("err: value 42"), std::string::npos);
}

TEST(Ipc, KeysAreOffsetAndStaleSegmentsReplaced)
{
    setenv("CAM_IPC_KEY_BASE", "0x51000000", 1);
    key_t k = cam_ipc_key(0x2001);
    unsetenv("CAM_IPC_KEY_BASE");
    EXPECT_EQ(k, 0x51002001);
    k += getpid() & 0xffff;

    int created = 0;
    int id = cam_shm_get(k, 4096, 0600, &created);
    ASSERT_GE(id, 0);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(cam_shm_get(k, 4096, 0600, &created), id);
    EXPECT_EQ(created, 0);
    /* A larger and a smaller layout both replace the old segment. */
    for (size_t size : {8192u, 1024u}) {
        int id2 = cam_shm_get(k, size, 0600, &created);
        ASSERT_GE(id2, 0);
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(id2, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_segsz, size);
        EXPECT_EQ(created, 1);
        id = id2;
    }
    shmctl(id, IPC_RMID, nullptr);
}

TEST(Fifo, MadeOpenToAllUnderTheRootAndWhatStandsThereIsLeftAlone)
{
    cam_test::TempRoot root;
    mode_t old_mask = umask(077);
    EXPECT_EQ(cam_fifo_make("/tmp/md_data"), 0);
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(lstat(root.path("/tmp/md_data").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0777u);

    cam_test::write_file(root.path("/tmp/plain"), "keep");
    ASSERT_EQ(symlink(root.path("/tmp/plain").c_str(), root.path("/tmp/link").c_str()), 0);
    for (const char *there : {"/tmp/md_data", "/tmp/plain", "/tmp/link"})
        EXPECT_EQ(fifo_make(there), 0) << there;
    ASSERT_EQ(lstat(root.path("/tmp/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(cam_test::read_file(root.path("/tmp/plain")), "keep");

    EXPECT_EQ(fifo_make("/no/such/dir/fifo"), -1);
    EXPECT_EQ(cam_fifo_make(nullptr), -1);
}

TEST(Time, ScaleCompressesWaits)
{
    /* The scale is read once per process, so check it in a child. */
    SpawnOptions o;
    o.env = {"CAM_TIME_SCALE=0.01"};
    auto r = spawn({CAM_BIN_DIR "/cam_time_probe"}, o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(ParseInt, WholeTextInRangeOrNothing)
{
    struct Case {
        const char *text;
        long long lo, hi;
        int base;
        std::optional<long long> want;
    };
    const Case cases[] = {
        {"42", 0, 100, 10, 42},
        {"-7", -10, 10, 10, -7},
        {"100", 0, 100, 10, 100},
        {"101", 0, 100, 10, std::nullopt},
        {"-1", 0, 100, 10, std::nullopt},
        {"-0", 0, 100, 10, std::nullopt},
        {"-00", 0, 100, 16, std::nullopt},
        {"-0", -10, 10, 10, 0},
        {"5", 0, 100, -16, std::nullopt},
        {"5", 0, 100, 37, std::nullopt},
        {"", 0, 100, 10, std::nullopt},
        {"-", 0, 100, 10, std::nullopt},
        {" 4", 0, 100, 10, std::nullopt},
        {"4 ", 0, 100, 10, std::nullopt},
        {"4\n", 0, 100, 10, std::nullopt},
        {"+4", 0, 100, 10, std::nullopt},
        {"--4", -10, 100, 10, std::nullopt},
        {"4x", 0, 100, 10, std::nullopt},
        {"0x1f", 0, 100, 10, std::nullopt},
        {"0x1f", 0, 100, 16, 31},
        {"1F", 0, 100, 16, 31},
        {"0x1f", 0, 100, 0, 31},
        {"017", 0, 100, 0, 17},
        {"0x", 0, 100, 0, std::nullopt},
        {"017", 0, 100, CAM_BASE_PREFIXED, 15},
        {"-010", -10, 100, CAM_BASE_PREFIXED, -8},
        {"0x1F", 0, 100, CAM_BASE_PREFIXED, 31},
        {"17", 0, 100, CAM_BASE_PREFIXED, 17},
        {"0", 0, 100, CAM_BASE_PREFIXED, 0},
        {"08", 0, 100, CAM_BASE_PREFIXED, std::nullopt},
        {"0x", 0, 100, CAM_BASE_PREFIXED, std::nullopt},
        {"0xZZ", 0, 100, CAM_BASE_PREFIXED, std::nullopt},
        {"99999999999999999999", LLONG_MIN, LLONG_MAX, 10, std::nullopt},
        {"9223372036854775807", LLONG_MIN, LLONG_MAX, 10, LLONG_MAX},
        {"-9223372036854775808", LLONG_MIN, LLONG_MAX, 10, LLONG_MIN},
        {"-9223372036854775809", LLONG_MIN, LLONG_MAX, 10, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cam_parse_int(std::string_view(c.text), c.lo, c.hi, c.base), c.want);
        long long out = -12345;
        EXPECT_EQ(cam_parse_int(c.text, c.lo, c.hi, c.base, &out), c.want ? 0 : -1);
        EXPECT_EQ(out, c.want.value_or(-12345));
    }
    // A view is read to its end, not to a NUL: "12" out of "123".
    EXPECT_EQ(cam_parse_int(std::string_view("123", 2), 0, 100), 12);
}

/* The leading number of a text, for settings read the way they always have
 * been: what follows is left, and a number past the range is held to it. */
TEST(ParseInt, LeadingNumberHeldToItsRange)
{
    struct Case {
        const char *text;
        std::optional<long long> want;
        size_t used;
    } cases[] = {
        {"12abc", 12, 2},
        {"  -7", -7, 4},
        {"+5", 5, 2},
        {"0x10", 0, 1},
        {"300", 255, 3},
        {"-30", -10, 3},
        {"99999999999999999999999", 255, 23},
        {"-99999999999999999999999", -10, 24},
        {"abc", std::nullopt, 99},
        {"-", std::nullopt, 99},
        {"", std::nullopt, 99},
    };
    for (const Case &c : cases) {
        size_t used = 99;
        EXPECT_EQ(cam_parse_int_prefix(c.text, -10, 255, &used), c.want) << c.text;
        EXPECT_EQ(used, c.used) << c.text;
    }
}

/* Lists of numbers ("640x480", "0,0,100,100"): every number whole and in
 * range, as many as asked; on any fault the caller's values stay. */
TEST(ParseInt, ListsAreReadWholeOrNotAtAll)
{
    struct Case {
        const char *text;
        char sep;
        int count;
        std::vector<long long> want; // empty: refused
    } cases[] = {
        {"640x480", 'x', 2, {640, 480}},
        {"0,0,100,100", ',', 4, {0, 0, 100, 100}},
        {"7", ',', 1, {7}},
        {"640x", 'x', 2, {}},
        {"640x480x1", 'x', 2, {}},
        {"640x480 ", 'x', 2, {}},
        {"640,480", 'x', 2, {}},
        {"640x5000", 'x', 2, {}},
        {"-1x480", 'x', 2, {}},
        {"", 'x', 2, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<long long> out(c.count, -12345);
        EXPECT_EQ(cam_parse_int_list(c.text, c.sep, 0, 4096, out.data(), c.count), !c.want.empty());
        EXPECT_EQ(out, c.want.empty() ? std::vector<long long>(c.count, -12345) : c.want);
    }
}

/* An HTTP reply's status: three digits after the version, then a blank or
 * the line's end. */
TEST(ParseInt, HttpStatusIsThreeDigits)
{
    const std::pair<const char *, std::optional<int>> cases[] = {
        {"HTTP/1.1 200 OK", 200},
        {"HTTP/1.0 404 Not Found\r\n", 404},
        {"HTTP/1.1 204", 204},
        {"HTTP/1.1 401\r", 401},
        {"HTTP/1.1 20", std::nullopt},
        {"HTTP/1.1 20 OK", std::nullopt},
        {"HTTP/1.1 2000 OK", std::nullopt},
        {"HTTP/1.1 200abc", std::nullopt},
        {"HTTP/1.1 -00 OK", std::nullopt},
        {"HTTP/1.1 +20 OK", std::nullopt},
        {"HTTP/1.1 099 OK", std::nullopt},
        {"HTTP/1.1 OK", std::nullopt},
        {"RTSP/1.0 200 OK", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &[line, want] : cases)
        EXPECT_EQ(cam_http_status(line), want) << line;
}

TEST(ParseInt, LineEndTrimmed)
{
    const std::pair<const char *, const char *> cases[] = {
        {"42\n", "42"},   {"42 \t\r\n", "42"}, {" 42", " 42"},
        {"4 2\n", "4 2"}, {"\r\n", ""},        {"", ""},
    };
    for (const auto &[text, want] : cases)
        EXPECT_EQ(cam_trim_line_end(text), want) << text;
}

/* ---- failed logins ------------------------------------------------------------------ */

using cam::LoginGuard;

/* One address that keeps failing waits longer with each failure past the
 * free ones, up to the longest wait; another address is not slowed; a good
 * login, or a quiet minute, starts the address anew. */
TEST(LoginGuard, AnAddressThatKeepsFailingWaitsLongerAndLonger)
{
    LoginGuard g;
    const int64_t t = 1000000;
    std::vector<int64_t> waits;
    for (int i = 0; i < 8; i++) {
        waits.push_back(g.wait("10.0.0.1", t + i));
        EXPECT_EQ(g.note_failure_starts_waits("10.0.0.1", t + i), i == LoginGuard::kFreeFailures)
            << "failure " << i;
    }
    EXPECT_EQ(waits, (std::vector<int64_t>{0, 0, 0, 500, 1000, 2000, 4000, 4000}));
    EXPECT_EQ(g.wait("10.0.0.2", t + 8), 0) << "another address";
    g.succeeded("10.0.0.1", t + 9);
    EXPECT_EQ(g.wait("10.0.0.1", t + 9), 0) << "after a good login";
    for (int i = 0; i < 4; i++)
        g.note_failure_starts_waits("10.0.0.3", t + 10);
    EXPECT_GT(g.wait("10.0.0.3", t + 10), 0);
    EXPECT_EQ(g.wait("10.0.0.3", t + 10 + LoginGuard::kForgetMs + 1), 0) << "after a quiet minute";
}

/* Failures from a great many addresses keep the table within its bound (the
 * address that failed longest ago goes first, the ones failing now stay);
 * and one guess from each of them makes every answer wait, which ends once
 * the failures stop. */
TEST(LoginGuard, ManyAddressesAreBoundedAndSlowedTogether)
{
    LoginGuard g;
    int64_t t = 1000000;
    const int ADDRESSES = 70000;
    /* 70,000 wrong logins in 60 s, one from each address */
    for (int i = 0; i < ADDRESSES; i++) {
        std::string a = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) +
                        "." + std::to_string(i & 255);
        g.note_failure_starts_waits(a, t + i * 60000LL / ADDRESSES);
    }
    t += 60000;
    EXPECT_LE(g.size(), LoginGuard::kMaxAddresses);
    /* new addresses during the flood take turns, a ration's spacing apart */
    for (int i = 0; i < 3; i++) {
        LoginGuard::Turn turn = g.turn("192.168.1." + std::to_string(i), t);
        EXPECT_FALSE(turn.refused);
        EXPECT_EQ(turn.wait_ms, i * LoginGuard::kRationSpacingMs) << "new address " << i;
    }
    EXPECT_EQ(g.turn("192.168.1.9", t + 2 * LoginGuard::kWindowMs).wait_ms, 0)
        << "once the flood ended";

    /* an address that keeps failing within the flood of others is still
     * known, past the bound */
    LoginGuard h;
    for (int i = 0; i < 20000; i++) {
        h.note_failure_starts_waits(
            "10.9." + std::to_string(i >> 8) + "." + std::to_string(i & 255), t + i);
        if (i % 1000 == 0)
            h.note_failure_starts_waits("10.8.0.1", t + i);
    }
    EXPECT_LE(h.size(), LoginGuard::kMaxAddresses);
    EXPECT_GE(h.wait("10.8.0.1", t + 20000), LoginGuard::kLongestDelayMs);
    EXPECT_EQ(h.wait("10.8.0.1", t + 19000 + LoginGuard::kForgetMs + 1), 0)
        << "forgotten once quiet for long";
}

/* Failures below the total's free share slow no other address. */
TEST(LoginGuard, AFewFailuresFromManyAddressesSlowNoOne)
{
    LoginGuard g;
    const int64_t t = 1000000;
    for (int i = 0; i < LoginGuard::kFreeFailuresInTotal - 1; i++)
        g.note_failure_starts_waits("10.1.0." + std::to_string(i), t + i);
    EXPECT_EQ(g.turn("10.2.0.1", t + 200).wait_ms, 0);
    EXPECT_EQ(g.turn("10.2.0.1", t + 200).wait_ms, 0);
}

/* Guesses spread over a thousand addresses and sent 300 a second (three
 * from each, the attack that found the fault), every one waiting its turn
 * before it is checked: once 100 have failed within a minute, at most 10
 * are checked in any second, and a turn too far off is refused unchecked,
 * the guard's memory bounded all along. */
TEST(LoginGuard, GuessesSpreadOverAddressesAreRationed)
{
    LoginGuard g;
    const int64_t t0 = 1000000;
    std::vector<int64_t> checked;
    int refused = 0;
    for (int i = 0; i < 3000; i++) {
        const int64_t came = t0 + i * 10 / 3;
        const std::string addr =
            "10.7." + std::to_string(i % 1000 / 256) + "." + std::to_string(i % 1000 % 256);
        LoginGuard::Turn turn = g.turn(addr, came);
        if (turn.refused) {
            refused++;
            continue;
        }
        ASSERT_GE(turn.wait_ms, 0);
        checked.push_back(came + turn.wait_ms);
        g.note_failure_starts_waits(addr, came + turn.wait_ms);
    }
    std::sort(checked.begin(), checked.end());
    ASSERT_GT(checked.size(), (size_t)LoginGuard::kFreeFailuresInTotal);
    const int64_t rationed_from = checked[LoginGuard::kFreeFailuresInTotal];
    size_t most = 0;
    for (size_t a = 0, b = 0; a < checked.size(); a++) {
        if (checked[a] < rationed_from)
            continue;
        while (b < checked.size() && checked[b] < checked[a] + 1000)
            b++;
        most = std::max(most, b - a);
    }
    EXPECT_LE(most, 10u) << "checks in one second, once rationed";
    EXPECT_GT(refused, 0) << "turns too far off";
    EXPECT_LE(g.size(), LoginGuard::kMaxAddresses);
}

/* An address's own failures slow that address alone: while failures pour
 * in from others (addresses that keep failing), one that has not failed has
 * its turn at once, one that has failed waits its own wait besides its
 * ration's turn, and one a user logged in from lately is not rationed. */
TEST(LoginGuard, OthersFailuresDelayNoUser)
{
    LoginGuard g;
    int64_t t = 1000000;
    for (int i = 0; i < 400; i++)
        g.note_failure_starts_waits("10.3.0." + std::to_string(i % 40), t + i);
    t += 400;
    for (int i = 0; i < 40; i++) /* the flood keeps its ration booked */
        g.turn("10.3.0." + std::to_string(i), t);
    EXPECT_EQ(g.wait("192.168.5.5", t), 0);
    EXPECT_EQ(g.turn("192.168.5.5", t).wait_ms, 0) << "a user that has not failed";

    /* new addresses, one guess each, keep the others' ration booked: an
     * address a user logged in from lately is not rationed */
    g.succeeded("192.168.6.6", t);
    for (int i = 0; i < 100; i++)
        g.turn("10.4.0." + std::to_string(i), t);
    EXPECT_TRUE(g.turn("192.168.7.7", t).refused) << "a new address behind the flood";
    EXPECT_EQ(g.turn("192.168.6.6", t + 1).wait_ms, 0) << "a user's known address";
    LoginGuard::Turn flooder = g.turn("10.3.0.1", t);
    EXPECT_TRUE(flooder.refused || flooder.wait_ms >= LoginGuard::kLongestDelayMs)
        << flooder.wait_ms;

    /* an address that keeps asking but leaves before its checks (so never
     * fails) takes the others' ration once */
    LoginGuard q;
    for (int i = 0; i < 200; i++)
        q.note_failure_starts_waits("10.5.0." + std::to_string(i % 50), t + i);
    for (int i = 0; i < 100; i++)
        q.turn("10.6.0.1", t + 300);
    EXPECT_EQ(q.turn("192.168.8.8", t + 300).wait_ms, LoginGuard::kRationSpacingMs)
        << "a user behind an address that leaves before its turns";
}
