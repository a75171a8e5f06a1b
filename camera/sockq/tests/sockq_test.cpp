// Socket queues: names and paths, and the barrier between a process and the
// children it forked after creating the queue, including a child that dies
// and a queue with nobody listening.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cam_test/root.h>
#include <cam_test/util.h>
#include <sockq/sockq.h>

namespace
{

using namespace std::chrono;

/* A forked client: it connects, says so, waits for the token, answers it
 * with the token + 1 when the test says go, and says so again. */
class Client
{
  public:
    explicit Client(const char *queue)
    {
        if (pipe(go_) < 0 || pipe(up_) < 0)
            abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(go_[1]);
            close(up_[0]);
            int s = queue_connect(queue);
            if (s < 0)
                _exit(10);
            say('c');
            int b = queue_wait_byte(s);
            char c;
            if (b < 0 || read(go_[0], &c, 1) != 1 || queue_send_byte(s, b + 1) < 0)
                _exit(11);
            say('a');
            pause();
            _exit(0);
        }
        close(go_[0]);
        close(up_[1]);
    }
    ~Client()
    {
        close(go_[1]);
        close(up_[0]);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void go()
    {
        if (write(go_[1], "g", 1) != 1)
            abort();
    }
    /* The next word of the client: 'c' connected, 'a' answered. */
    char heard()
    {
        char c = 0;
        return read(up_[0], &c, 1) == 1 ? c : 0;
    }
    void kill_now()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    void say(char c)
    {
        if (write(up_[1], &c, 1) != 1)
            _exit(12);
    }
    pid_t pid_ = -1;
    int go_[2] = {-1, -1}, up_[2] = {-1, -1};
};

class SockQueueTest : public ::testing::Test
{
  protected:
    void SetUp() override { queue_lib_init(); }
    void TearDown() override { queue_lib_exit(); }

    cam_test::TempRoot root;
};

TEST_F(SockQueueTest, NamesMapToOneSocketPathAndAreUnique)
{
    ASSERT_EQ(queue_create("cam/frames"), 0);
    struct stat st;
    ASSERT_EQ(stat(root.path("/tmp/cam_frames").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(queue_create("cam/frames"), -1);
    /* The underscore spelling is another queue on the same path: it takes the
     * path over. */
    EXPECT_EQ(queue_create("cam_frames"), 0);
    EXPECT_EQ(queue_create(std::string(QUEUE_NAME_MAX + 1, 'q').c_str()), -1);
    EXPECT_EQ(queue_post("nobody", 1), -1);
    EXPECT_EQ(queue_poll("nobody"), -1);
    EXPECT_EQ(queue_accept("nobody"), -1);
}

TEST_F(SockQueueTest, TheBarrierHoldsUntilEveryClientAnsweredOrLeft)
{
    ASSERT_EQ(queue_create("barrier"), 0);
    EXPECT_EQ(queue_post("barrier", 7), -1); /* nobody to post to */
    Client a("barrier"), b("barrier"), c("barrier");
    for (Client *k : {&a, &b, &c}) {
        ASSERT_EQ(k->heard(), 'c');
        ASSERT_EQ(queue_accept("barrier"), 0);
    }
    EXPECT_EQ(queue_poll("barrier"), 0); /* nothing posted yet */
    ASSERT_EQ(queue_post("barrier", 7), 0);
    EXPECT_EQ(queue_poll("barrier"), -1);

    a.go();
    ASSERT_EQ(a.heard(), 'a');
    EXPECT_EQ(queue_poll("barrier"), -1); /* b and c still owe */
    b.go();
    ASSERT_EQ(b.heard(), 'a');
    EXPECT_EQ(queue_poll("barrier"), -1);
    /* A client that dies owes nothing any more. */
    c.kill_now();
    EXPECT_TRUE(cam_test::wait_until([] { return queue_poll("barrier") == 0; }, 5000));
}

TEST_F(SockQueueTest, ConnectGivesUpWithinItsBoundWhenNobodyListens)
{
    EXPECT_EQ(queue_connect("unknown"), -1);
    ASSERT_EQ(queue_create("lonely"), 0);
    unlink(root.path("/tmp/lonely").c_str()); /* the listener can no longer be reached */
    /* The clock starts before the fork: a loaded machine may run the child
     * well before the parent returns from fork. The bound is kept on a
     * clock of whole milliseconds, so it may end up to 1 ms early. */
    auto start = steady_clock::now();
    pid_t pid = fork();
    if (pid == 0)
        _exit(queue_connect("lonely") == -1 ? 0 : 1);
    int st = -1;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    auto took = steady_clock::now() - start;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_GE(took, milliseconds(QUEUE_CONNECT_BOUND_MS - 1));
    EXPECT_LT(took, seconds(10));

    /* A queue whose socket cannot be made does not exist. */
    std::string deep = root.path("/tmp/") + std::string(100, 'd');
    setenv("CAM_ROOT", deep.c_str(), 1);
    EXPECT_EQ(queue_create("nowhere"), -1);
    setenv("CAM_ROOT", root.dir().c_str(), 1);
    EXPECT_EQ(queue_connect("nowhere"), -1);
}

} // namespace
