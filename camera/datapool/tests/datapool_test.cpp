// The data pool with its readers in other processes: the ring's placement and
// wrap, locked items against the writer, readers that die holding a lock or a
// semaphore, streams replaced and removed under a reader, and corrupt heads.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cambase/base.h>
#include <cam_test/ipc_keys.h>
#include <cam_test/util.h>
#include <datapool/datapool.h>

namespace
{

using namespace std::chrono;

shmdata_desc desc_named(const char *name)
{
    shmdata_desc d = {};
    d.kind = SHMDATA_DATA;
    strncpy(d.name, name, sizeof d.name - 1);
    return d;
}

std::string record(int n, size_t length)
{
    std::string s(length, (char)('a' + n % 26));
    memcpy(s.data(), &n, sizeof n);
    return s;
}

int record_number(const shmdata_item &it)
{
    int n;
    memcpy(&n, it.data, sizeof n);
    return n;
}

/* A reader process. It runs body with its own attachment, may write lines to
 * the test through say(), and waits for the test's go() where it is told to. */
class Reader
{
  public:
    explicit Reader(const std::function<int(Reader &)> &body)
    {
        if (pipe(up_) < 0 || pipe(down_) < 0)
            abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(up_[0]);
            close(down_[1]);
            _exit(body(*this));
        }
        close(up_[1]);
        close(down_[0]);
    }
    ~Reader()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(up_[0]);
        close(down_[1]);
    }
    /* In the reader. */
    void say(const std::string &line)
    {
        std::string l = line + "\n";
        if (write(up_[1], l.data(), l.size()) < 0)
            _exit(99);
    }
    void wait_go()
    {
        char c;
        if (read(down_[0], &c, 1) != 1)
            _exit(98);
    }
    /* In the test. */
    std::string hear()
    {
        std::string line;
        char c;
        while (read(up_[0], &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    void go()
    {
        if (write(down_[1], "g", 1) != 1)
            abort();
    }
    int status()
    {
        int st = -1;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    void kill_now()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    shmdata_ctx ctx = {};
    shmdata_pool pool = {};

  private:
    pid_t pid_ = -1;
    int up_[2] = {-1, -1}, down_[2] = {-1, -1};
};

class DataPoolTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        cam_test::use_private_ipc_keys();
        ASSERT_EQ(shmdata_init(&w), 0);
    }
    void TearDown() override { shmdata_destroy_all(&w); }

    void create(const char *name, int items, int size)
    {
        shmdata_desc d = desc_named(name);
        ASSERT_EQ(shmdata_create(&w, &d, items, size, &pool), 0);
    }
    int append(int n, size_t length)
    {
        std::string r = record(n, length);
        return shmdata_add_data(&w, &pool, r.data(), (int)r.size());
    }
    /* In a reader: attach the named stream, or end the reader. */
    static void attach(Reader &r, const char *name)
    {
        shmdata_desc d = desc_named(name);
        if (shmdata_init(&r.ctx) < 0 || shmdata_search(&r.ctx, &d, &r.pool) != 1)
            _exit(10);
    }
    /* Offset of an item's data in the reader's view of the ring. */
    static long offset_of(Reader &r, const shmdata_item &it)
    {
        return (long)(it.data - (r.ctx.stream[r.pool.entry] + r.pool.data_offset));
    }

    shmdata_ctx w = {};
    shmdata_pool pool = {};
};

TEST_F(DataPoolTest, RecordsSitOn16ByteBoundariesAndTheRingWrapsAfter83)
{
    create("ring", 200, 4000);
    for (int n = 0; n < 84; n++)
        ASSERT_EQ(append(n, 40), 0) << n;

    Reader r([](Reader &r) {
        attach(r, "ring");
        shmdata_item it = {};
        if (shmdata_search_data(&r.ctx, &r.pool, &it) != 0)
            return 11;
        do
            r.say(std::to_string(record_number(it)) + "@" + std::to_string(offset_of(r, it)) + "/" +
                  std::to_string(it.length));
        while (shmdata_get_next_data(&r.ctx, &r.pool, &it) == 0);
        shmdata_release(&r.ctx, &r.pool, &it);
        r.say("end");
        return 0;
    });
    std::vector<std::string> seen;
    for (std::string l; (l = r.hear()) != "end" && !l.empty();)
        seen.push_back(l);
    EXPECT_EQ(r.status(), 0);
    /* The 84th dropped the first and went to the ring's start. */
    ASSERT_EQ(seen.size(), 83u);
    EXPECT_EQ(seen.front(), "1@48/40");
    EXPECT_EQ(seen[81], "82@3936/40");
    EXPECT_EQ(seen.back(), "83@0/40");
}

/* A record that proves itself: its number, its length, bytes drawn from the
 * number, and a checksum of all that at the end. */
uint32_t fnv1a(const uint8_t *p, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

std::string checked_record(int n, size_t length)
{
    std::string s(length, 0);
    std::mt19937 fill((unsigned)n);
    for (char &c : s)
        c = (char)fill();
    uint32_t len = (uint32_t)length;
    memcpy(s.data(), &n, 4);
    memcpy(s.data() + 4, &len, 4);
    uint32_t sum = fnv1a((const uint8_t *)s.data(), length - 4);
    memcpy(s.data() + length - 4, &sum, 4);
    return s;
}

/* "n" of a sound record, "bad" for one whose length or checksum is wrong. */
std::string checked_number(const shmdata_item &it)
{
    uint32_t len, sum;
    if (it.length < 12)
        return "bad";
    memcpy(&len, it.data + 4, 4);
    memcpy(&sum, it.data + it.length - 4, 4);
    if (len != (uint32_t)it.length || sum != fnv1a(it.data, (size_t)it.length - 4))
        return "bad";
    return std::to_string(record_number(it));
}

/* Appends of random sizes wrap the ring many times over; then a reader takes
 * the oldest record and holds it while the writer goes on. Every record the
 * reader walks from there is whole, and they run one by one to the newest:
 * nothing was written over a live record, the held one least of all. */
TEST_F(DataPoolTest, AWalkOfAWrappedRingFindsEveryRecordWholeAndInOrder)
{
    struct Case {
        const char *name;
        int items;
        size_t min, max;
    };
    for (const Case &c : {Case{"fixed", 200, 40, 40}, Case{"random", 64, 12, 700}}) {
        SCOPED_TRACE(c.name);
        create(c.name, c.items, 4000);
        std::mt19937 sizes(44);
        std::uniform_int_distribution<size_t> pick(c.min, c.max);
        int n = 0;
        auto append_checked = [&] {
            std::string r = checked_record(n, pick(sizes));
            if (shmdata_add_data(&w, &pool, r.data(), (int)r.size()) != 0)
                return false;
            n++;
            return true;
        };
        for (int k = 0; k < 400; k++)
            ASSERT_TRUE(append_checked()) << n;

        const char *name = c.name;
        Reader r([name](Reader &r) {
            attach(r, name);
            shmdata_item it = {};
            if (shmdata_search_data(&r.ctx, &r.pool, &it) != 0)
                return 11;
            r.say(checked_number(it));
            r.wait_go();
            do
                r.say(checked_number(it));
            while (shmdata_get_next_data(&r.ctx, &r.pool, &it) == 0);
            shmdata_release(&r.ctx, &r.pool, &it);
            r.say("end");
            return 0;
        });
        std::string held = r.hear();
        ASSERT_NE(held, "bad");
        int refused = 0;
        for (int k = 0; k < 200; k++)
            refused += append_checked() ? 0 : 1;
        EXPECT_GT(refused, 0) << "the held record never stood in the writer's way";
        r.go();

        std::vector<std::string> seen;
        for (std::string l; (l = r.hear()) != "end" && !l.empty();)
            seen.push_back(l);
        EXPECT_EQ(r.status(), 0);
        std::vector<std::string> want;
        for (int k = std::stoi(held); k < n; k++)
            want.push_back(std::to_string(k));
        EXPECT_EQ(seen, want);
        shmdata_desc d = desc_named(c.name);
        ASSERT_EQ(shmdata_remove(&w, &d), 0);
    }
}

TEST_F(DataPoolTest, HeaderAndDataMakeOneRecordAndAFailedAppendLeavesNoHeaderBehind)
{
    create("hdr", 4, 64);
    std::string big(SHMDATA_HEADER_MAX, 'h');
    EXPECT_EQ(shmdata_add_data_header(&w, &pool, big.data(), (int)big.size()), 0);
    EXPECT_EQ(shmdata_add_data_header(&w, &pool, "x", 1), -1);
    EXPECT_EQ(shmdata_add_data(&w, &pool, "too long for the ring", 21), -1);
    ASSERT_EQ(shmdata_add_data_header(&w, &pool, "HEAD", 4), 0);
    ASSERT_EQ(shmdata_add_data(&w, &pool, "body", 4), 0);

    Reader r([](Reader &r) {
        attach(r, "hdr");
        shmdata_item it = {};
        if (shmdata_search_data(&r.ctx, &r.pool, &it) != 0)
            return 11;
        r.say(std::string((const char *)it.data, it.length));
        return 0;
    });
    EXPECT_EQ(r.hear(), "HEADbody");
    EXPECT_EQ(r.status(), 0);
}

TEST_F(DataPoolTest, ALockedOldestItemStopsTheWriterUntilItIsReleased)
{
    create("lock", 200, 4000);
    for (int n = 0; n < 83; n++)
        ASSERT_EQ(append(n, 40), 0);

    Reader r([](Reader &r) {
        attach(r, "lock");
        shmdata_item it = {};
        if (shmdata_search_data(&r.ctx, &r.pool, &it) != 0)
            return 11;
        r.say("holding " + std::to_string(record_number(it)));
        r.wait_go();
        shmdata_release(&r.ctx, &r.pool, &it);
        r.say("released");
        r.wait_go();
        return 0;
    });
    ASSERT_EQ(r.hear(), "holding 0");
    EXPECT_EQ(append(83, 40), -1);
    EXPECT_EQ(shmdata_clean_data(&w, &pool), -1);
    r.go();
    ASSERT_EQ(r.hear(), "released");
    EXPECT_EQ(append(83, 40), 0);
    EXPECT_EQ(shmdata_clean_data(&w, &pool), 0);
    r.go();
    EXPECT_EQ(r.status(), 0);
}

TEST_F(DataPoolTest, AReaderKilledHoldingAnItemOrTheSemaphoreDoesNotStopTheWriter)
{
    create("dead", 200, 4000);
    for (int n = 0; n < 83; n++)
        ASSERT_EQ(append(n, 40), 0);

    {
        Reader r([](Reader &r) {
            attach(r, "dead");
            shmdata_item it = {};
            if (shmdata_search_data(&r.ctx, &r.pool, &it) != 0)
                return 11;
            r.say("holding");
            pause();
            return 0;
        });
        ASSERT_EQ(r.hear(), "holding");
        r.kill_now();
    }
    auto start = steady_clock::now();
    EXPECT_EQ(append(83, 40), -1); /* the lock still counts at first */
    ASSERT_TRUE(cam_test::wait_until([&] { return append(83, 40) == 0; }, 20000, 50));
    EXPECT_GE(steady_clock::now() - start, milliseconds(SHMDATA_LOCK_RECLAIM_MS));

    /* Killed inside the entry semaphore: the kernel gives it back. */
    {
        Reader r([](Reader &r) {
            attach(r, "dead");
            struct sembuf op = {0, -1, SEM_UNDO};
            if (semop(r.ctx.entry_sem[r.pool.entry], &op, 1) < 0)
                return 12;
            r.say("inside");
            pause();
            return 0;
        });
        ASSERT_EQ(r.hear(), "inside");
        r.kill_now();
    }
    EXPECT_EQ(append(84, 40), 0);
}

TEST_F(DataPoolTest, CreatingAnExistingStreamReplacesIt)
{
    create("same", 10, 1000);
    ASSERT_EQ(append(1, 40), 0);
    Reader r([](Reader &r) {
        attach(r, "same");
        r.say(std::to_string(is_expired(&r.ctx, &r.pool)));
        r.wait_go();
        r.say(std::to_string(is_expired(&r.ctx, &r.pool)));
        shmdata_desc d = desc_named("same");
        shmdata_item it = {};
        if (shmdata_search(&r.ctx, &d, &r.pool) != 1)
            return 11;
        r.say(std::to_string(shmdata_search_data(&r.ctx, &r.pool, &it)) + " " +
              std::to_string(r.pool.item_count));
        return 0;
    });
    EXPECT_EQ(r.hear(), "0");
    shmdata_pool old = pool;
    create("same", 20, 1000);
    EXPECT_NE(pool.uid, old.uid);
    r.go();
    EXPECT_EQ(r.hear(), "1");
    EXPECT_EQ(r.hear(), "-1 20"); /* the new stream, empty */
    EXPECT_EQ(r.status(), 0);
}

TEST_F(DataPoolTest, AHandleWhoseEntryWentToAnotherStreamIsExpired)
{
    create("gone", 10, 1000);
    ASSERT_EQ(append(1, 40), 0);
    Reader r([](Reader &r) {
        attach(r, "gone");
        r.say("attached");
        r.wait_go();
        shmdata_item it = {};
        int state = 0;
        r.say(std::to_string(is_expired(&r.ctx, &r.pool)) + " " +
              std::to_string(shmdata_search_data(&r.ctx, &r.pool, &it)) + " " +
              std::to_string(shmdata_get_state(&r.ctx, &r.pool, &state)));
        return 0;
    });
    ASSERT_EQ(r.hear(), "attached");
    shmdata_desc d = desc_named("gone");
    int entry = (int)pool.entry;
    ASSERT_EQ(shmdata_remove(&w, &d), 0);
    create("other", 10, 1000);
    ASSERT_EQ((int)pool.entry, entry); /* the entry was taken again */
    r.go();
    EXPECT_EQ(r.hear(), "1 -2 -1");
    EXPECT_EQ(r.status(), 0);
}

TEST_F(DataPoolTest, StateTravelsBetweenReaderAndWriter)
{
    create("state", 10, 1000);
    Reader r([](Reader &r) {
        attach(r, "state");
        shmdata_set_state(&r.ctx, &r.pool, SHMDATA_STATE_WANT);
        r.say("set");
        return 0;
    });
    ASSERT_EQ(r.hear(), "set");
    EXPECT_EQ(r.status(), 0);
    int state = -1;
    ASSERT_EQ(shmdata_get_state(&w, &pool, &state), 0);
    EXPECT_EQ(state, SHMDATA_STATE_WANT);
}

/* A head whose sizes do not match the segment: every reader and writer call
 * fails instead of reaching outside the segment. */
TEST_F(DataPoolTest, ACorruptHeadMakesCallsFailNotCrash)
{
    create("bad", 10, 1000);
    ASSERT_EQ(append(1, 40), 0);
    uint8_t *s = w.stream[pool.entry];

    struct Case {
        const char *what;
        int word; /* head word index */
        uint32_t value;
    } cases[] = {
        {"item count", 2, 100000},
        {"data size", 7, 0x7fffffff},
        {"first past the table", 3, 50},
        {"data offset", 9, 12},
    };
    for (const Case &c : cases) {
        uint32_t saved;
        memcpy(&saved, s + 4 * c.word, 4);
        memcpy(s + 4 * c.word, &c.value, 4);
        Reader r([](Reader &r) {
            shmdata_desc d = desc_named("bad");
            if (shmdata_init(&r.ctx) < 0)
                return 10;
            return shmdata_search(&r.ctx, &d, &r.pool) == 1 ? 11 : 0;
        });
        EXPECT_EQ(r.status(), 0) << c.what;
        EXPECT_EQ(append(2, 40), -1) << c.what;
        memcpy(s + 4 * c.word, &saved, 4);
    }

    /* An item whose data would lie past the ring. */
    uint32_t off = 5000;
    memcpy(s + SHMDATA_HEAD_SIZE, &off, 4);
    Reader r([](Reader &r) {
        attach(r, "bad");
        shmdata_item it = {};
        return shmdata_search_data(&r.ctx, &r.pool, &it) == -2 ? 0 : 11;
    });
    EXPECT_EQ(r.status(), 0);
}

} // namespace

// poolread asked for a stream no profile publishes (the factory camera
// publishes none) says so when its time runs out, rather than just "no
// stream".
TEST_F(DataPoolTest, PoolreadSaysWhenNoProfilePublishesTheStream)
{
    create("v1", 8, 4096);
    SpawnOptions o;
    o.timeout_ms = 20000;
    SpawnResult r = spawn({CAM_BIN_DIR "/poolread", "-t", "0.2", "v0"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("poolread: no stream v0: no profile of the camera publishes"),
              std::string::npos)
        << r.err;
}
