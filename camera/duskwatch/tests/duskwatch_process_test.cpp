// duskwatch's command line and its one-process-per-target pid files.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <cam_test/child.h>
#include <cambase/base.h>
#include <cam_test/root.h>
#include <cam_test/util.h>
#include <duskwatch/duskwatch.h>

namespace
{

// Takes the words by value so it can put a program name in front and hand out writable char
// pointers into its own strings; those pointers stay valid until parse returns.
int parse(std::vector<std::string> words, DuskwatchArgs *a)
{
    // The parser reads the words after argv[0], as with a real command line, so {"-a", "ICR"}
    // reaches it as argc 3.
    words.insert(words.begin(), "duskwatch");
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    // A null entry ends argv as it does for main; argc does not count it.
    argv.push_back(nullptr);
    return duskwatch_parse_args((int)words.size(), argv.data(), a);
}

/* A process that sleeps until killed, shown in the root's /proc with the
 * given command line. */
void fake_process(const cam_test::TempRoot &root, cam_test::Child &c, const std::string &cmdline)
{
    // sleep 600 keeps the process alive for the whole test case, so a later kill or alive() check
    // refers to it.
    c.start({"sleep", "600"});
    // The command line is written into the root's /proc with its NUL separators, which is where
    // duskwatch_is_duskwatch looks for it.
    cam_test::write_file(root.path("/proc/" + std::to_string(c.pid()) + "/cmdline"), cmdline);
}

} // namespace

// Rows with ok 0 check every parsed field; rows with -1 check only the return value. The expected
// values show that unset thresholds come out as day 80, night 40 and effect 5, that the last mode
// option wins ("-a -c" gives LM_OFF), that a target word matches in any case, and that a word
// after the target is accepted.
TEST(DuskwatchArgs, Table)
{
    struct Case {
        std::vector<std::string> words;
        int ok;
        int target, mode, day, night, effect;
    } cases[] = {
        {{"-a", "ICR"}, 0, LT_ICR, LM_AUTO, 80, 40, 5},
        {{"--auto", "--threshold-day", "300", "--threshold-night", "20", "--effecttime", "10",
          "ImgCtrl"},
         0,
         LT_IMGCTRL,
         LM_AUTO,
         300,
         20,
         10},
        {{"-a", "-h", "80", "-l", "40", "-t", "1", "ICR"}, 0, LT_ICR, LM_AUTO, 80, 40, 1},
        {{"-a", "-c", "IRLED"}, 0, LT_IRLED, LM_OFF, 80, 40, 5},
        {{"-c", "-o", "whiteled"}, 0, LT_WHITELED, LM_ON, 80, 40, 5},
        {{"autoiris"}, 0, LT_AUTOIRIS, LM_ON, 80, 40, 5},
        {{"autoiris", "-c"}, 0, LT_AUTOIRIS, LM_OFF, 80, 40, 5},
        {{"AdjustIris"}, 0, LT_ADJUSTIRIS, LM_NONE, 80, 40, 5},
        {{"-a", "ICR", "extra"}, 0, LT_ICR, LM_AUTO, 80, 40, 5},
        {{"ICR"}, -1, 0, 0, 0, 0, 0},
        {{"-a"}, -1, 0, 0, 0, 0, 0},
        {{"-a", "FOG"}, -1, 0, 0, 0, 0, 0},
        {{"-x", "ICR"}, -1, 0, 0, 0, 0, 0},
        {{"-a", "-h", "ICR"}, -1, 0, 0, 0, 0, 0},
        {{"-a", "-h", "abc", "ICR"}, -1, 0, 0, 0, 0, 0},
        {{"-a", "-l", "10001", "ICR"}, -1, 0, 0, 0, 0, 0},
        {{"-a", "-t", "-1", "ICR"}, -1, 0, 0, 0, 0, 0},
        {{}, -1, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        std::string what;
        for (auto &w : c.words)
            what += w + " ";
        DuskwatchArgs a;
        ASSERT_EQ(parse(c.words, &a), c.ok) << what;
        // A failed parse leaves the fields with no checked meaning, so they are skipped.
        if (c.ok < 0)
            continue;
        EXPECT_EQ(a.target, c.target) << what;
        EXPECT_EQ(a.mode, c.mode) << what;
        EXPECT_EQ(a.day, c.day) << what;
        EXPECT_EQ(a.night, c.night) << what;
        EXPECT_EQ(a.effect, c.effect) << what;
    }
    DuskwatchArgs a;
    // "8x" begins with digits, so this shows a partly numeric word is rejected, and the error must
    // quote it.
    EXPECT_EQ(parse({"-a", "-h", "8x", "ICR"}, &a), -1);
    EXPECT_NE(std::string(a.error).find("\"8x\""), std::string::npos) << a.error;
}

TEST(DuskwatchArgs, UsageNamesTheProgramByItsBaseName)
{
    char *buf = nullptr;
    size_t len = 0;
    // open_memstream collects the printed text in buf; buf and len are only final after fclose,
    // and buf must then be freed.
    FILE *f = open_memstream(&buf, &len);
    duskwatch_usage(f, "/usr/sbin/duskwatch");
    fclose(f);
    std::string text(buf, len);
    free(buf);
    // rfind with position 0 tests for a prefix: the usage text must start with the base name of
    // the path it is given.
    EXPECT_EQ(text.rfind("Usage : duskwatch [options] ICR|IRLED|WHITELED|IMGCTRL\n", 0), 0u);
    EXPECT_NE(text.find("\nduskwatch -a -h 80 -l 40 -t 5 ICR\n\n"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 14);
}

TEST(DuskwatchPidFile, OnlyADuskwatchIsKilled)
{
    cam_test::TempRoot root;
    struct Case {
        std::string cmdline;
        bool duskwatch;
    } cases[] = {
        // NOLINTNEXTLINE(bugprone-string-constructor): the last NUL too
        {std::string("duskwatch\0-a\0ICR\0", 18), true},
        {std::string("/usr/bin/duskwatch\0autoiris\0", 28), true},
        {std::string("sleep\0"
                     "30\0",
                     9),
         false},
        {std::string("/bin/sh\0duskwatch\0", 18), false},
        {std::string("duskwatch-old\0", 14), false},
        {"", false},
    };
    for (const Case &c : cases) {
        cam_test::Child fake;
        fake_process(root, fake, c.cmdline);
        pid_t pid = fake.pid();
        cam_test::write_file(root.path("/tmp/duskwatch_icr.pid"), std::to_string(pid));
        EXPECT_EQ(duskwatch_is_duskwatch(pid), c.duskwatch) << c.cmdline;
        // -2 can be neither a pid nor 0, so any other value shows that check_old_process ran.
        int killed = -2;
        std::string out = cam_test::printed([&] { killed = check_old_process(LT_ICR); });
        // check_old_process returns the pid it killed, or 0 when it killed nothing.
        EXPECT_EQ(killed, c.duskwatch ? pid : 0) << c.cmdline;
        if (c.duskwatch) {
            // wait_exit reports a death by signal as 128 plus the signal number.
            EXPECT_EQ(fake.wait_exit(10000), 128 + SIGKILL);
            EXPECT_NE(out.find("duskwatch : kill oldPid " + std::to_string(pid) + "\n"),
                      std::string::npos);
        } else {
            EXPECT_TRUE(fake.alive()) << c.cmdline;
        }
        // In every case, killed or not, the pid file ends up holding this process's pid.
        EXPECT_EQ(cam_test::read_file(root.path("/tmp/duskwatch_icr.pid")),
                  std::to_string(getpid()));
    }
    /* A process outside the root is invisible: never killed. */
    cam_test::Child outside({"sleep", "600"});
    cam_test::write_file(root.path("/tmp/duskwatch_icr.pid"), std::to_string(outside.pid()));
    // This process was started without fake_process, so it has no command line in the root's /proc
    // and is left alone.
    EXPECT_EQ(check_old_process(LT_ICR), 0);
    EXPECT_TRUE(outside.alive());
}

TEST(DuskwatchPidFile, WrittenWithoutFollowingALinkAndReadableByAll)
{
    cam_test::TempRoot root;
    // With umask 077 a mode taken only from the umask would lose its group and other bits, yet the
    // file must still come out 0644.
    umask(077);
    EXPECT_EQ(check_old_process(LT_IRLED), 0);
    struct stat st;
    ASSERT_EQ(stat(root.path("/tmp/duskwatch_irled.pid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(cam_test::read_file(root.path("/tmp/duskwatch_irled.pid")), std::to_string(getpid()));
    umask(022);

    /* A link planted at the pid file's place is not followed. */
    cam_test::write_file(root.path("/victim"), "keep");
    ASSERT_EQ(symlink(root.path("/victim").c_str(), root.path("/tmp/duskwatch_icr.pid").c_str()),
              0);
    // The planted link names the victim file, which must still read "keep" afterwards.
    EXPECT_EQ(check_old_process(LT_ICR), 0);
    EXPECT_EQ(cam_test::read_file(root.path("/victim")), "keep");
}

TEST(DuskwatchPidFile, RemovedOnlyWhileItNamesThisProcess)
{
    cam_test::TempRoot root;
    check_old_process(LT_WHITELED);
    duskwatch_remove_pid_file(LT_WHITELED);
    EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/duskwatch_whiteled.pid")));

    /* A successor has taken the file over: it stays. */
    check_old_process(LT_WHITELED);
    // 999999 is a pid other than this process's, so removal must leave the file as it is.
    cam_test::write_file(root.path("/tmp/duskwatch_whiteled.pid"), "999999");
    duskwatch_remove_pid_file(LT_WHITELED);
    EXPECT_EQ(cam_test::read_file(root.path("/tmp/duskwatch_whiteled.pid")), "999999");
}

TEST(DuskwatchPidFile, CalibrationEndsTheAutomaticIris)
{
    cam_test::TempRoot root;
    cam_test::Child iris;
    fake_process(root, iris, std::string("duskwatch\0autoiris\0", 19));
    cam_test::write_file(root.path("/tmp/duskwatch_autoiris.pid"), std::to_string(iris.pid()));
    // Starting the ADJUSTIRIS target kills the AUTOIRIS process and removes its pid file. It still
    // returns 0 because no adjustiris pid file existed before.
    EXPECT_EQ(check_old_process(LT_ADJUSTIRIS), 0) << "no calibration ran before";
    EXPECT_EQ(iris.wait_exit(10000), 128 + SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/duskwatch_autoiris.pid")));
    EXPECT_EQ(cam_test::read_file(root.path("/tmp/duskwatch_adjustiris.pid")),
              std::to_string(getpid()));
}
