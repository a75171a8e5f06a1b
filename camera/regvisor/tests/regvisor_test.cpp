// regvisor as a program: the client's command lines, and the daemon in a
// private root against the simulated bus.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>
#include <cam_test/child.h>
#include <cam_test/root.h>
#include <cam_test/skip.h>
#include <cam_test/util.h>
#include <devsim/devsim_i2c.h>
#include <camutil/camutil.h>
#include <nvram/nvram.h>

namespace
{

// The program under test, found in the build's binary directory.
const std::string regvisor_bin = std::string(CAM_BIN_DIR) + "/regvisor";

/* The bounds of these waits and of the programs' runs only guard against a
 * hang: a loaded machine may take seconds to start a sanitized program. */
bool wait_for(const std::function<bool()> &cond, int ms = 60000)
{
    // Polls cond every 10 ms until it holds or ms pass.
    return cam_test::wait_until(cond, ms, 10);
}

SpawnResult regvisor(std::vector<std::string> args, int timeout_ms = 60000)
{
    // Puts the program path in front of the arguments; the result carries exit status, standard
    // output and standard error.
    args.insert(args.begin(), regvisor_bin);
    SpawnOptions o;
    o.timeout_ms = timeout_ms;
    return spawn(args, o);
}

/* A reader held on a FIFO of the root, drained on demand. */
class FifoReader
{
  public:
    explicit FifoReader(const std::string &path)
    {
        // An existing FIFO makes mkfifo fail, which is ignored; the non-blocking read open needs
        // no writer and lets the client find a reader.
        mkfifo(path.c_str(), 0777);
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    }
    ~FifoReader() { close(fd_); }
    std::string take()
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        // Reads until the FIFO is empty (-1) or has no writer (0), so one call gathers all that
        // has arrived.
        while ((n = read(fd_, buf, sizeof buf)) > 0)
            out.append(buf, (size_t)n);
        return out;
    }
    /* Waits until something arrived, then a little longer for the rest. */
    std::string wait_take(int ms = 3000)
    {
        std::string got;
        // Appends each take() to got until something arrives or ms pass; the 20 ms pause
        // afterwards catches the rest of a reply written in parts.
        wait_for([&] { return !(got += take()).empty(); }, ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return got + take();
    }

  private:
    int fd_ = -1;
};

} // namespace

TEST(RegvisorClient, EveryCommandFormSendsItsLine)
{
    cam_test::TempRoot root;
    FifoReader pipe(root.path("/tmp/sensor_pipe"));
    // Hex values are sent as decimal and yes/no as 1/0 in any case; names are passed as given. -g
    // ignores extra words, a one-value mask becomes seven zeros, and when two options are given
    // the last one is sent. Malformed forms, and a name holding a newline that would make two
    // lines on the pipe, print usage with status 1 and send nothing.
    struct Case {
        std::vector<std::string> args;
        const char *line; /* nullptr: usage text, status 1 */
    } cases[] = {
        {{"-s", "brightness", "0x20"}, "SENSOR:brightness:SET:32\n"},
        {{"-s", "brightness", "0X1f"}, "SENSOR:brightness:SET:31\n"},
        {{"-s", "mirror", "YES"}, "SENSOR:mirror:SET:1\n"},
        {{"-s", "flip", "No"}, "SENSOR:flip:SET:0\n"},
        {{"-s", "xoffset", "-5"}, "SENSOR:xoffset:SET:-5\n"},
        {{"-s", "0x3b", "0x10"}, "SENSOR:0x3b:SET:16\n"},
        {{"-s", "ae", "0"}, "SENSOR:ae:SET:0\n"},
        {{"-s", "exposure", "4"}, "SENSOR:exposure:SET:4\n"},
        {{"-g", "0x3b-0x3f"}, "SENSOR:0x3b-0x3f:GET\n"},
        {{"-g", "0x00"}, "SENSOR:0x00:GET\n"},
        {{"-g", "brightness", "skipped"}, "SENSOR:brightness:GET\n"},
        {{"-i", "contrast"}, "SENSOR:contrast:INC\n"},
        {{"-d", "contrast"}, "SENSOR:contrast:DEC\n"},
        {{"-ss", "mask", "1", "1", "0", "100", "0", "100", "50"},
         "SENSOR:mask:SET:1:1:0:100:0:100:50\n"},
        {{"-s", "mask", "5"}, "SENSOR:mask:SET:0:0:0:0:0:0:0\n"},
        {{"default"}, "SENSOR:DEFAULT:SET\n"},
        {{"-s", "default"}, "SENSOR:DEFAULT:SET\n"},
        {{"-s", "brightness", "1", "-g", "contrast"}, "SENSOR:contrast:GET\n"},
        {{"-ss", "mask", "1", "1", "0", "100", "0", "100"}, nullptr},
        {{"-ss", "hue", "1", "1", "0", "100", "0", "100", "50"}, nullptr},
        {{"-g"}, nullptr},
        {{"-s", "brightness"}, nullptr},
        {{}, nullptr},
        {{"-x", "brightness"}, nullptr},
        {{"-S", "brightness", "1"}, nullptr},
        {{"Initialize"}, nullptr},
        {{"-s", "a\nSENSOR:0x00:SET:1", "5"}, nullptr},
    };
    for (auto &c : cases) {
        std::string what;
        // Builds the argument text shown when a case fails.
        for (auto &a : c.args)
            what += a + " ";
        SpawnResult r = regvisor(c.args);
        if (c.line) {
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_EQ(pipe.take(), c.line) << what;
        } else {
            EXPECT_EQ(r.status, 1) << what;
            // rfind at 0 checks that the output starts with the usage banner.
            EXPECT_EQ(r.out.rfind("Usage : \n======", 0), 0u) << what;
            EXPECT_EQ(pipe.take(), "") << what;
        }
    }
}

/* A register the bus would take modulo 256, a value the register cannot
 * hold and a value that is no number are refused with a message and status
 * 1, and nothing reaches the daemon. */
TEST(RegvisorClient, RefusesOutOfRangeRegistersAndValues)
{
    cam_test::TempRoot root;
    FifoReader pipe(root.path("/tmp/sensor_pipe"));
    // Registers must be whole hex fields from 0x00 to 0xff and register values 0 to 0xffff. Named
    // values must be whole numbers that fit an int: 4294967296 is 2^32 and refused, while
    // -2147483648, the smallest int, passes.
    struct Case {
        std::vector<std::string> args;
        const char *message; /* nullptr: accepted, the line is sent */
    } cases[] = {
        {{"-g", "0x10a"}, "regvisor: register 0x10a is outside 0x00 to 0xff\n"},
        {{"-s", "0x10d", "66"}, "regvisor: register 0x10d is outside 0x00 to 0xff\n"},
        {{"-g", "0x00-0x100"}, "regvisor: register 0x00-0x100 is outside 0x00 to 0xff\n"},
        {{"-g", "0x3bzz"}, "regvisor: register 0x3bzz is outside 0x00 to 0xff\n"},
        {{"-g", "0x"}, "regvisor: register 0x is outside 0x00 to 0xff\n"},
        {{"-s", "0x0d", "0x10000"},
         "regvisor: value 0x10000 for register 0x0d is outside 0 to 0xffff\n"},
        {{"-s", "0x0d", "-1"}, "regvisor: value -1 for register 0x0d is outside 0 to 0xffff\n"},
        {{"-s", "brightness", "abc"}, "regvisor: value abc is not a number\n"},
        {{"-s", "brightness", "12x"}, "regvisor: value 12x is not a number\n"},
        {{"-s", "brightness", "0xg"}, "regvisor: value 0xg is not a number\n"},
        /* The line carries an int: a wider value would arrive wrapped. */
        {{"-s", "brightness", "4294967296"}, "regvisor: value 4294967296 is not a number\n"},
        {{"-s", "brightness", "0x100000000"}, "regvisor: value 0x100000000 is not a number\n"},
        {{"-s", "0xff", "255"}, nullptr},
        {{"-s", "0x0d", "0xffff"}, nullptr},
        {{"-g", "0x00-0xff"}, nullptr},
        {{"-s", "xoffset", "-8"}, nullptr},
        {{"-s", "xoffset", "-2147483648"}, nullptr},
        {{"-s", "ae", "yes"}, nullptr},
    };
    for (auto &c : cases) {
        std::string what;
        for (auto &a : c.args)
            what += a + " ";
        SpawnResult r = regvisor(c.args);
        if (c.message) {
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(r.err, c.message) << what;
            EXPECT_EQ(pipe.take(), "") << what;
        } else {
            EXPECT_EQ(r.status, 0) << what << r.err;
            // An accepted case is only checked to send something; the exact lines are covered by
            // the test above.
            EXPECT_NE(pipe.take(), "") << what;
        }
    }
}

TEST(RegvisorClient, UsageText)
{
    cam_test::TempRoot root;
    SpawnResult r = regvisor({"-g"});
    EXPECT_EQ(r.status, 1);
    // 35 newlines, plus the fixed lines checked below, pin the usage text.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 35);
    EXPECT_NE(r.out.find("\n   agc       \t: 2/4/8/16/32/64/128\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n   AntiBlooming: yes/no or 1/0\n"), std::string::npos);
    const std::string last = "\n   query reg 0x3b-0x3f : regvisor -g 0x3b-0x3f\n";
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
}

TEST(RegvisorClient, InitializeGivesUpAfterTwentySecondsWithoutDaemon)
{
    cam_test::TempRoot root;
    FifoReader pipe(root.path("/tmp/sensor_pipe"));
    SpawnOptions o;
    // Time scale 0.01 makes twenty 1 s sleeps about 200 ms, so at least 190 ms shows the client
    // waited all twenty before giving up.
    o.env = {"CAM_TIME_SCALE=0.01"}; /* twenty 1 s sleeps take 0.2 s */
    o.timeout_ms = 60000;
    auto start = std::chrono::steady_clock::now();
    SpawnResult r = spawn({regvisor_bin, "initialize"}, o);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(pipe.take(), "SENSOR:INIT:SET\n");
    EXPECT_GE(took, std::chrono::milliseconds(190));
    // The client set the key to "Check" and, with no daemon to answer, it stays so.
    EXPECT_EQ(std::string(nvram_safe_get("Properties.ImageSource.SensorReady")), "Check");
    nvram_close();
}

namespace
{

class RegvisorDaemon : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        /* The daemon forks away from its parent; as subreaper this test
         * process inherits it and can reap it. */
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    void SetUp() override
    {
        // Set before each start so the daemon chooses the simulated sensor; the i2c_msg reader
        // exists before the daemon, so its replies stay buffered in the FIFO.
        nvram_set_no_modify_flag("Properties.ImageSource.Sensor", "ov7725");
        i2c_msg = std::make_unique<FifoReader>(root.path("/tmp/i2c_msg"));
    }
    void TearDown() override
    {
        // Kills and reaps a daemon still running; wait_exit resets pid to -1 once it has reaped
        // it, so this is skipped then.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        nvram_close();
    }
    /* Starts "regvisor -D x" with its output in the root; returns its pid. */
    pid_t start()
    {
        SpawnOptions o;
        o.capture = false;
        o.timeout_ms = 60000;
        // The daemon's sleeps run at 0.05 of real time, and its syslog goes to a file in the root.
        o.env = {"CAM_TIME_SCALE=0.05", "CAM_SYSLOG_FILE=" + root.path("/syslog")};
        // exec replaces the shell with the daemon, so its output goes straight to regvisor.out;
        // the first status is the forking parent's.
        SpawnResult r = spawn(
            {"/bin/sh", "-c", "exec \"$0\" -D x >>\"$CAM_ROOT/regvisor.out\" 2>&1", regvisor_bin},
            o);
        EXPECT_EQ(r.status, 0) << "the parent ends at once";
        pid_t p = -1;
        // The lock file holds the daemon's pid; an empty or partly written file fails sscanf and
        // the poll goes on.
        wait_for([&] { return sscanf(lockfile().c_str(), "%d", &p) == 1 && p > 0; });
        /* Ready once its pipes exist. */
        wait_for([&] { return access(root.path("/tmp/sensor_pipe").c_str(), F_OK) == 0; });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return p;
    }
    std::string lockfile() { return cam_test::read_file(root.path("/tmp/regvisor.lock")); }
    std::string output() { return cam_test::read_file(root.path("/regvisor.out")); }
    unsigned reg(unsigned r)
    {
        // Starts at 0xFFFF so a failed read cannot match any value the tests write.
        unsigned v = 0xFFFF;
        i2c_sim_get(0, 0x42, r, &v);
        return v;
    }
    int wait_exit(pid_t p)
    {
        int st = 0;
        // Polls waitpid without blocking for up to 5 s; returns the exit status, 128 plus the
        // signal for a killed process, or -1 on timeout.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(p, &st, WNOHANG) == p) {
                if (p == pid)
                    pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    cam_test::TempRoot root;
    std::unique_ptr<FifoReader> i2c_msg;
    pid_t pid = -1;
};

} // namespace

TEST_F(RegvisorDaemon, LockFileSingleInstanceAndSignals)
{
    pid = start();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(lockfile(), std::to_string(pid) + "\n");
    EXPECT_EQ(kill(pid, 0), 0);
    struct stat st;
    ASSERT_EQ(stat(root.path("/tmp/sensor_pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // The second instance's parent still exits 0; the refusal is only in its output, and the first
    // daemon keeps running.
    SpawnResult second = regvisor({"-D"});
    EXPECT_EQ(second.status, 0) << "the parent of the second instance";
    EXPECT_NE(second.out.find("Can not lock " + root.path("/tmp/regvisor.lock")), std::string::npos)
        << second.out;
    EXPECT_EQ(kill(pid, 0), 0) << "the first one goes on";

    // SIGHUP is logged and the daemon goes on; SIGTERM makes it exit with status 0.
    kill(pid, SIGHUP);
    EXPECT_TRUE(
        wait_for([&] { return output().find("hangup signal catched\n") != std::string::npos; }));
    EXPECT_EQ(kill(pid, 0), 0);
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_NE(output().find("terminate signal catched\n"), std::string::npos);
}

/* The log keeps a copy of every message on standard error. */
TEST_F(RegvisorDaemon, LogIsCopiedToStandardError)
{
    pid = start();
    ASSERT_GT(pid, 0);
    // The start message is expected on the redirected standard error and also in the syslog file
    // named by CAM_SYSLOG_FILE.
    EXPECT_TRUE(wait_for([&] {
        return output().find("regvisor: sensor daemon started, pid " + std::to_string(pid) +
                             "\n") != std::string::npos;
    })) << output();
    EXPECT_NE(cam_test::read_file(root.path("/syslog")).find("sensor daemon started"),
              std::string::npos);
}

/* Started by process 1 (here the first process of a PID namespace) the
 * daemon does not fork, but still holds the lock, so a second daemon is
 * refused, and still ends on SIGTERM. */
TEST_F(RegvisorDaemon, ChildOfProcessOneStillLocksAndHandlesSigterm)
{
    // Probes whether unshare can create a PID namespace here, and skips otherwise.
    if (system("unshare --pid --fork true >/dev/null 2>&1") != 0)
        CAM_SKIP_WITHOUT_NAMESPACE() << "no PID namespaces here";
    /* sh is process 1 of the namespace and the daemon's parent; ": " keeps
     * it from replacing itself with the daemon. */
    cam_test::Child ns;
    ASSERT_EQ(ns.start({"unshare", "--pid", "--fork", "--kill-child", "/bin/sh", "-c",
                        "\"$0\" -D x >>\"$CAM_ROOT/regvisor.out\" 2>&1; :", regvisor_bin},
                       "", {"CAM_TIME_SCALE=0.05", "CAM_SYSLOG_FILE=" + root.path("/syslog")}),
              0);
    std::string lock = root.path("/tmp/regvisor.lock");
    /* The lock holder's process number as this process sees it. */
    pid_t holder = -1;
    // The daemon's pid inside the namespace is not this process's view of it, so the holder is
    // taken from F_GETLK, which reports the process holding a conflicting lock on the file as this
    // process sees it.
    EXPECT_TRUE(wait_for([&] {
        int fd = open(lock.c_str(), O_RDONLY);
        if (fd < 0)
            return false;
        struct flock fl = {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        bool held = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
        close(fd);
        holder = held ? fl.l_pid : -1;
        return held;
    })) << "no lock taken; output: "
        << output();
    wait_for([&] { return access(root.path("/tmp/sensor_pipe").c_str(), F_OK) == 0; });

    SpawnResult second = regvisor({"-D"});
    EXPECT_NE(second.out.find("Can not lock " + lock), std::string::npos) << second.out;

    if (holder > 0)
        kill(holder, SIGTERM);
    // If the namespace does not end in time, it is stopped so the test cannot hang.
    bool ended = ns.wait_end(60000);
    if (!ended)
        ns.stop(0);
    EXPECT_TRUE(ended) << "the daemon did not end on SIGTERM";
    EXPECT_NE(output().find("terminate signal catched\n"), std::string::npos) << output();
}

TEST_F(RegvisorDaemon, UnknownSensorEndsTheDaemon)
{
    // With an unknown sensor name the daemon is expected to exit with status 1 and log the
    // failure.
    nvram_set_no_modify_flag("Properties.ImageSource.Sensor", "nosuch");
    pid = start();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid), 1);
    EXPECT_NE(output().find("sensor init fail : no sensor\n"), std::string::npos) << output();
}

TEST_F(RegvisorDaemon, RegisterCommandsAnswerFromTheBus)
{
    pid = start();
    ASSERT_GT(pid, 0);

    /* The media daemon's sensor-ready check against an absent sensor. */
    EXPECT_EQ(regvisor({"-g", "0x00"}).status, 0);
    EXPECT_EQ(i2c_msg->wait_take(), "error\n");

    ASSERT_EQ(i2c_sim_init(0, 0x42, "plain8"), 0);
    ASSERT_EQ(i2c_sim_set(0, 0x42, 0x00, 0x7F), 0);
    regvisor({"-g", "0x00"});
    EXPECT_EQ(i2c_msg->wait_take(), "read [0x00]=0x7f(127)\n");

    // 0x21 is sent as 33 and is checked both in the reply and on the simulated bus.
    regvisor({"-s", "0x12", "0x21"});
    EXPECT_EQ(i2c_msg->wait_take(), "write[0x12]=0x21(33)\n");
    EXPECT_EQ(reg(0x12), 0x21u);

    regvisor({"-g", "0x11-0x12"});
    EXPECT_TRUE(wait_for(
        [&] { return !cam_test::read_file(root.path("/tmp/sensor_reg_status")).empty(); }));
    // 0x11 was never written and reads 0.
    EXPECT_EQ(cam_test::read_file(root.path("/tmp/sensor_reg_status")),
              "[0x11]=0x00(0)\n[0x12]=0x21(33)\n");
}

TEST_F(RegvisorDaemon, InitializeHandshake)
{
    pid = start();
    ASSERT_GT(pid, 0);
    SpawnOptions o;
    // With no device the daemon answers Fail; at time scale 0.05 the client's wait stays short.
    o.env = {"CAM_TIME_SCALE=0.05"};
    o.timeout_ms = 60000;
    ASSERT_EQ(spawn({regvisor_bin, "initialize"}, o).status, 0);
    EXPECT_EQ(std::string(nvram_safe_get("Properties.ImageSource.SensorReady")), "Fail")
        << "no sensor on the bus";

    ASSERT_EQ(i2c_sim_init(0, 0x42, "plain8"), 0);
    /* In real time the client would give up after 20 s; it returns at its
     * first look after the daemon's answer, about a second. */
    o.env = {"CAM_TIME_SCALE=1"};
    o.timeout_ms = 60000;
    auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(spawn({regvisor_bin, "initialize"}, o).status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_EQ(std::string(nvram_safe_get("Properties.ImageSource.SensorReady")), "OK");
}

TEST_F(RegvisorDaemon, ConcurrentWritersLoseNoLine)
{
    ASSERT_EQ(i2c_sim_init(0, 0x42, "plain8"), 0);
    pid = start();
    ASSERT_GT(pid, 0);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; t++)
        writers.emplace_back([t] {
            for (int i = 0; i < 50; i++) {
                char line[64];
                int r = t * 50 + i;
                snprintf(line, sizeof line, "SENSOR:0x%02x:SET:%d\n", r, r % 250 + 1);
                // Retried with yield until the send succeeds, so no line is dropped on the client
                // side.
                while (send_pipe_msg("/tmp/sensor_pipe", line) < 0)
                    std::this_thread::yield();
            }
        });
    for (auto &w : writers)
        w.join();
    // Waits up to 10 s for every register to hold its value, then checks each one to name any that
    // is missing.
    EXPECT_TRUE(wait_for(
        [&] {
            for (unsigned r = 0; r < 200; r++)
                if (reg(r) != r % 250 + 1)
                    return false;
            return true;
        },
        10000));
    for (unsigned r = 0; r < 200; r++)
        EXPECT_EQ(reg(r), r % 250 + 1) << "register " << r;
}

/* The seven mask values are numbers as -s values are: one that is none is
 * refused with the same message, and nothing reaches the daemon. */
TEST(RegvisorClient, MaskValuesThatAreNoNumberAreRefused)
{
    cam_test::TempRoot root;
    FifoReader pipe(root.path("/tmp/sensor_pipe"));
    struct Case {
        std::vector<std::string> values;
        const char *message; /* nullptr: the line is sent */
    } cases[] = {
        {{"1", "1", "0", "abc", "0", "100", "50"}, "regvisor: value abc is not a number\n"},
        {{"1", "1", "0", "100", "0", "100", "5x"}, "regvisor: value 5x is not a number\n"},
        {{"", "1", "0", "100", "0", "100", "50"}, "regvisor: value  is not a number\n"},
        {{"1", "1", "0", "100", "0", "100", "4294967296"},
         "regvisor: value 4294967296 is not a number\n"},
        {{"1", "1", "0", "100", "0", "-100", "0x32"}, nullptr},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = {"-ss", "mask"};
        args.insert(args.end(), c.values.begin(), c.values.end());
        SpawnResult r = regvisor(args);
        if (c.message) {
            EXPECT_EQ(r.status, 1) << c.message;
            EXPECT_EQ(r.err, c.message);
            EXPECT_EQ(pipe.take(), "") << c.message;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(pipe.take(), "SENSOR:mask:SET:1:1:0:100:0:-100:50\n");
        }
    }
}
