// What the store must survive: commits from several processes at once, a
// full disk, a reader beside a writer, a daemon polling a changing value,
// hostile keys and values, and a pipe path that points somewhere else.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <cam_test/util.h>
#include <cam_test/skip.h>
#include "store_fixture.h"

namespace
{

/* A raw connection to the run-time store, for holding SQLite's write lock
 * the way another process's transaction would. */
class Writer
{
  public:
    // Opens the run-time store without SQLITE_OPEN_CREATE, so the file must already exist; the
    // tests read a key through the library first, which creates and seeds the store before a
    // Writer opens it.
    explicit Writer(const std::string &file)
    {
        sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
        // A busy time-out of 30000 ms lets BEGIN IMMEDIATE wait for a lock that a commit holds,
        // instead of failing at once with SQLITE_BUSY.
        sqlite3_busy_timeout(db_, 30000);
    }
    ~Writer() { sqlite3_close(db_); }
    // True only when SQLite returns SQLITE_OK (0); the error text is dropped.
    bool exec(const char *sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == 0; }

  private:
    sqlite3 *db_ = nullptr;
};

// Writes `keys` lines of the form Big.G<i/100>.F<i>= followed by value_len copies of one letter
// that cycles through a to z, and returns path. For i = 250 and value_len 300 the line is
// Big.G2.F250= followed by 300 'q's, since 250 % 26 = 16. With 3000 keys of 300 bytes the file
// holds about 900 KB of values.
std::string import_file(const std::string &path, int keys, size_t value_len)
{
    std::string text;
    for (int i = 0; i < keys; i++)
        text += "Big.G" + std::to_string(i / 100) + ".F" + std::to_string(i) + "=" +
                std::string(value_len, (char)('a' + i % 26)) + "\n";
    cam_test::write_file(path, text);
    return path;
}

} // namespace

TEST_F(Store, ConcurrentCommitsAllSucceedAndTheSavedStoreIsAlwaysWhole)
{
    // A store of about 900 KB gives each commit enough to write that the copier can catch a saved
    // file while it is being written.
    std::string f = import_file(root.path("/tmp/big.txt"), 3000, 300);
    ASSERT_EQ(cli({"import", f}).status, 0);

    std::atomic<bool> stop{false};
    int copies = 0;
    std::vector<std::string> broken;
    // Copies the saved store into a file of its own while the commits run, and checks each copy
    // with SQLite's integrity_check; a copy taken from a half-written file fails that check.
    std::thread copier([&] {
        std::string copy = root.path("/tmp/copy.db");
        while (!stop) {
            std::string bytes = cam_test::read_file(store_file("nvram.saved.db"));
            // An empty read means the saved file is absent or empty at that moment, so the copy is
            // not counted.
            if (bytes.empty()) {
                usleep(1000);
                continue;
            }
            cam_test::write_file(copy, bytes);
            // sql_value returns "" when SQLite cannot open or read the copy, and that case is
            // recorded as not a database.
            std::string verdict = sql_value(copy, "PRAGMA integrity_check");
            copies++;
            if (verdict != "ok")
                broken.push_back(verdict.empty() ? "not a database" : verdict);
            // Any -wal or -shm file left beside the copy is removed, so the next copy is checked
            // on its own bytes alone.
            for (const char *side : {"-wal", "-shm"})
                unlink((copy + side).c_str());
            /* A look now and then catches a torn file as well as a busy
             * loop would, and leaves the cores to the commits it watches
             * (on two loaded cores it starved them past the time-out). */
            usleep(5000);
        }
    });
    std::mutex m;
    int failed = 0;
    std::string why;
    // Six rounds of four commit processes at once make 24 commits, and each must succeed while the
    // others hold the store.
    for (int round = 0; round < 6; round++) {
        std::vector<std::thread> committers;
        for (int p = 0; p < 4; p++)
            committers.emplace_back([&] {
                auto r = cli({"commit"});
                if (r.status != 0) {
                    // failed and why are written from several threads, so the mutex guards both;
                    // why keeps the error of the last failure.
                    std::lock_guard<std::mutex> g(m);
                    failed++;
                    why = r.err;
                }
            });
        for (auto &t : committers)
            t.join();
    }
    // stop is atomic because the copier reads it in its loop; once the copier has been joined,
    // copies and broken can be read without a lock.
    stop = true;
    copier.join();
    EXPECT_EQ(failed, 0) << why;
    EXPECT_GT(copies, 0);
    // The failure message, and with it broken[0], is built only when the expectation fails, which
    // is when broken has at least one entry.
    EXPECT_TRUE(broken.empty()) << broken.size() << " of " << copies
                                << " copies broken, first: " << broken[0];
    // All 3000 imported keys must be in the saved store after the commits.
    EXPECT_EQ(
        sql_value(store_file("nvram.saved.db"), "SELECT count(*) FROM kv WHERE key LIKE 'Big.%'"),
        "3000");
    /* No temporary file of any commit is left behind. */
    for (auto &e : std::filesystem::directory_iterator(root.path("/var/nvram")))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(Store, CommitClearsTheModifiedFlagOnlyForWhatItSaved)
{
    // The read creates and seeds the run-time store, which Writer can open only once it exists.
    ASSERT_STREQ(nvram_get("Network.RTSP.Port"), "554");
    ASSERT_EQ(nvram_commit(), 0);
    // A commit with nothing pending leaves the modified flag at 0, the starting point for the race
    // below.
    ASSERT_EQ(nvram_modified(), 0);
    /* Another process's set, caught half-way: its value and its flag are
     * written but not yet committed when the commit starts. */
    Writer w(store_file("nvram.db"));
    // BEGIN IMMEDIATE takes the write lock now, so the insert and the flag update stay invisible
    // to other connections until COMMIT.
    ASSERT_TRUE(w.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(w.exec("INSERT INTO kv(key,value) VALUES('Race.Key','late')"));
    ASSERT_TRUE(w.exec("UPDATE meta SET value='1' WHERE name='modified'"));
    struct stat before;
    // The saved file's inode is noted so the wait below can tell when a new saved file has taken
    // its place.
    ASSERT_EQ(stat(store_file("nvram.saved.db").c_str(), &before), 0);
    int committed = -1;
    // committed is written by this thread and read only after join.
    std::thread commit([&] { committed = nvram_commit(); });
    /* Give the commit time to save what it can see before the set lands. */
    cam_test::wait_until(
        [&] {
            // A different inode means the commit has already put a new saved file in place of the
            // old one.
            struct stat now;
            return stat(store_file("nvram.saved.db").c_str(), &now) == 0 &&
                   now.st_ino != before.st_ino;
        },
        2000);
    // The half-done set lands only now, after the commit may already have saved its view of the
    // store.
    ASSERT_TRUE(w.exec("COMMIT"));
    commit.join();
    EXPECT_EQ(committed, 0);
    bool saved = sql_value(store_file("nvram.saved.db"),
                           "SELECT value FROM kv WHERE key='Race.Key'") == "late";
    // Either outcome is correct: the late value reached the saved store, or the flag still reports
    // unsaved changes. A cleared flag with the value missing would lose the set.
    EXPECT_TRUE(saved || nvram_modified() == 1)
        << "the flag says saved, the saved store lacks the value";
}

TEST_F(Store, ReadersNeverWaitForAWriter)
{
    ASSERT_STREQ(nvram_get("Network.RTSP.Port"), "554");
    // Dropping the library's own connection leaves only the writer and the spawned command on the
    // store.
    nvram_close();
    Writer w(store_file("nvram.db"));
    // The writer holds the write lock with an uncommitted change until the ROLLBACK below.
    ASSERT_TRUE(w.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(w.exec("UPDATE kv SET value='555' WHERE key='Network.RTSP.Port'"));
    // The command gets a bound of 10000 ms; a reader that waited for the lock would run into it
    // and set timed_out.
    auto r = cli({"get", "Network.RTSP.Port"}, 10000);
    EXPECT_FALSE(r.timed_out) << "nvram get waited for the writer";
    // The uncommitted 555 must not be seen; the reader gets the last committed value.
    EXPECT_EQ(r.out, "554\n");
    ASSERT_TRUE(w.exec("ROLLBACK"));
}

TEST_F(Store, ReadingAChangingValueReusesTheKeysSlot)
{
    ASSERT_EQ(nvram_set("Other.Key", "steady"), 0);
    // other is kept to check that reads of a different key never move or rewrite its text.
    const char *other = nvram_get("Other.Key");
    std::set<const char *> slots;
    for (int i = 0; i < 1500; i++) {
        // Lengths follow (i*7) % 4000, so i = 600 gives 4200 % 4000 = 200 x's after "600". The
        // value grows and shrinks many times while staying under 4096 bytes.
        std::string v = std::to_string(i) + std::string((size_t)(i * 7) % 4000, 'x');
        ASSERT_EQ(nvram_set_no_modify_flag("Poll.Value", v.c_str()), 0);
        // Odd rounds use nvram_get and even rounds use nvram_safe_get with a format, so both paths
        // must use the same slot for the key.
        const char *got = i % 2 ? nvram_get("Poll.Value") : nvram_safe_get("Poll.%s", "Value");
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(std::string(got), v);
        // slots collects each distinct address returned for Poll.Value.
        slots.insert(got);
    }
    /* The slot grows with the longest value, never with the number of reads. */
    EXPECT_LE(slots.size(), 12u);
    EXPECT_STREQ(other, "steady");
    EXPECT_EQ(nvram_get("Other.Key"), other);
}

TEST_F(Store, HostileKeysAndValuesAreRefused)
{
    struct Case {
        const char *what;
        std::string key, value;
        const char *message;
    };
    // Each case names a word the command's error must contain: key or value for a bad character,
    // and 4096 for an over-long value.
    const Case cases[] = {
        {"empty key", "", "1", "key"},
        {"'=' in the key", "Evil.Key=x", "1", "key"},
        {"space in the key", "Evil Key", "1", "key"},
        {"tab in the key", "Evil\tKey", "1", "key"},
        {"line end in the key", "Evil\nKey", "1", "key"},
        {"control character in the key", "Evil\x01Key", "1", "key"},
        {"DEL in the key", "Evil\x7fKey", "1", "key"},
        {"line end in the value", "Good.Key", "x\nEvil.Injected=yes", "value"},
        {"carriage return in the value", "Good.Key", "x\rEvil.Injected=yes", "value"},
        {"value over 4096 bytes", "Good.Key", std::string(4097, 'v'), "4096"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both library setters and the command must refuse every case.
        EXPECT_EQ(nvram_set(c.key.c_str(), c.value.c_str()), -1);
        EXPECT_EQ(nvram_set_no_modify_flag(c.key.c_str(), c.value.c_str()), -1);
        auto r = cli({"set", c.key, c.value});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Good.Key was only ever offered with refused values, so it must not exist.
    EXPECT_EQ(nvram_get("Good.Key"), nullptr);
    std::string shown = cli({"show"}).out;
    // A stored value with a line end would show up as an extra Evil.Injected line, so show must
    // list no such line.
    EXPECT_EQ(shown.find("Evil"), std::string::npos) << shown;

    /* What stays allowed: the longest value, '=', spaces and tabs inside one. */
    std::string longest(4096, 'y');
    // A value of exactly nvram_value_max bytes is still accepted.
    EXPECT_EQ(nvram_set("Good.Key", longest.c_str()), 0);
    EXPECT_EQ(cli({"set", "Good.Eq", " a=b\tc "}).status, 0);
    // The leading and trailing spaces and the tab come back unchanged.
    EXPECT_STREQ(nvram_get("Good.Eq"), " a=b\tc ");
}

TEST_F(Store, ImportRefusesAFileWithAHostileLineAndAppliesNothing)
{
    // The second line of each file breaks one rule: a space or a control character in the key, a
    // carriage return in the value, or a value of 4097 bytes.
    const std::string files[] = {
        "Imp.A=1\nEvil Key=2\n",
        "Imp.A=1\nEvil\x01Key=2\n",
        "Imp.A=1\nImp.B=x\ry\n",
        "Imp.A=1\nImp.B=" + std::string(4097, 'v') + "\n",
    };
    std::string f = root.path("/tmp/import.txt");
    for (const std::string &text : files) {
        SCOPED_TRACE(text.substr(0, 30));
        cam_test::write_file(f, text);
        auto r = cli({"import", f});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
        // Imp.A from the valid first line must be absent as well, because import applies the whole
        // file or nothing.
        EXPECT_EQ(nvram_get("Imp.A"), nullptr);
    }
}

TEST_F(Store, PipeWritesOnlyAnExistingFifoUnderTheRoot)
{
    // A directory outside the test root holds a file and a FIFO, which the links and .. paths
    // below try to reach.
    char tmpl[] = "/tmp/camoutside.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string outside = tmpl;
    cam_test::write_file(outside + "/victim", "keep");
    ASSERT_EQ(mkfifo((outside + "/fifo").c_str(), 0600), 0);
    // The read end is opened non-blocking so the open does not wait for a writer. With a reader
    // present, a write through any path would succeed and be caught by the reads at the end.
    int outside_reader = open((outside + "/fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(outside_reader, 0);

    std::string fifo = root.path("/tmp/fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    cam_test::write_file(root.path("/tmp/plain"), "keep");
    // A plain file, a directory and links into the outside directory are each paths that pipe must
    // refuse.
    mkdir(root.path("/tmp/dir").c_str(), 0700);
    ASSERT_EQ(symlink((outside + "/victim").c_str(), root.path("/tmp/link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/fifo").c_str(), root.path("/tmp/fifolink").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), root.path("/tmp/dirlink").c_str()), 0);
    // Two .. steps from /tmp climb above the root and then lead down into the outside directory.
    std::string up = "/tmp/../.." + outside; /* root is /tmp/camroot.X */

    // pipe resolves /tmp/fifo under the root, which reaches the FIFO created there.
    auto r = cli({"pipe", "/tmp/fifo", "reConfig"});
    EXPECT_EQ(r.status, 0) << r.err;
    char buf[64] = {};
    // Eight bytes arrive, the message without a line end; one byte of buf is kept back so the text
    // stays terminated.
    EXPECT_EQ(read(reader, buf, sizeof buf - 1), 8);
    EXPECT_STREQ(buf, "reConfig");

    for (std::string path :
         {"/tmp/plain", "/tmp/link", "/tmp/fifolink", "/tmp/dirlink/fifo", "/tmp/dirlink/victim",
          "/tmp/dir", "/tmp/missing", "tmp/fifo", "/tmp/../tmp/fifo"}) {
        SCOPED_TRACE(path);
        r = cli({"pipe", path, "Evil"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("nvram:"), std::string::npos);
    }
    // These paths climb out of the root and must fail whatever they point at.
    for (const std::string &path : {up + "/victim", up + "/fifo"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(cli({"pipe", path, "Evil"}).status, 1);
    }
    EXPECT_EQ(cam_test::read_file(outside + "/victim"), "keep");
    EXPECT_EQ(cam_test::read_file(root.path("/tmp/plain")), "keep");
    // A read result below 1 on either FIFO shows that none of the refused calls wrote anything.
    EXPECT_LT(read(outside_reader, buf, sizeof buf), 1);
    EXPECT_LT(read(reader, buf, sizeof buf), 1);
    // pipe must not create a path that does not exist.
    EXPECT_NE(access(root.path("/tmp/missing").c_str(), F_OK), 0);
    close(reader);
    close(outside_reader);
    std::filesystem::remove_all(outside);
}

/* The store on a small file system of its own, in a mount namespace of the
 * test's own so nothing outlives it. */
class FullDisk : public Store
{
  protected:
    // Mounts a 1 MiB tmpfs over the store directory inside a private mount namespace; any step
    // that is not possible skips the test.
    void SetUp() override
    {
        if (geteuid() != 0)
            CAM_SKIP_WITHOUT_NAMESPACE() << "a full disk needs root to mount a small file system";
        // Marking / as private, recursively, after unshare keeps the new mount from reaching the
        // parent namespace.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            CAM_SKIP_WITHOUT_NAMESPACE() << "no private mount namespace: " << strerror(errno);
        dir_ = root.path("/var/nvram");
        std::filesystem::create_directories(dir_);
        if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
            CAM_SKIP_WITHOUT_NAMESPACE() << "cannot mount a small tmpfs: " << strerror(errno);
        // mounted_ tells TearDown whether there is a mount to remove.
        mounted_ = true;
    }
    void TearDown() override
    {
        // The library's connection is closed before the file system under it is detached.
        nvram_close();
        // MNT_DETACH unmounts even while a file on the mount is still open.
        if (mounted_)
            umount2(dir_.c_str(), MNT_DETACH);
    }
    void fill()
    {
        // Writes zero-filled 4096-byte blocks until write fails, which on the 1 MiB tmpfs means
        // the space is used up.
        int fd = open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // static keeps the block zero-filled and off the stack.
        static char block[4096];
        while (write(fd, block, sizeof block) > 0) {
        }
        close(fd);
    }
    void unfill() { unlink((dir_ + "/filler").c_str()); }

    std::string dir_;
    bool mounted_ = false;
};

TEST_F(FullDisk, FailedWritesAreReportedAndNothingIsHalfDone)
{
    // The value is set and committed before the disk fills, so both stores hold "before" to
    // compare against.
    ASSERT_EQ(nvram_set("Disk.Key", "before"), 0);
    ASSERT_EQ(nvram_commit(), 0);
    // The import file is written under the root's /tmp, outside the small mount, and before it
    // fills.
    std::string import = import_file(root.path("/tmp/import.txt"), 200, 300);
    fill();

    // A 4000-byte value needs new space in the store, which the full disk cannot give.
    std::string big(4000, 'v');
    EXPECT_EQ(nvram_set("Disk.Key", big.c_str()), -1);
    EXPECT_EQ(nvram_set_no_modify_flag("Disk.Run", big.c_str()), -1);
    EXPECT_EQ(set_image_default(), -1);
    EXPECT_EQ(nvram_restore_default(), -1);
    EXPECT_EQ(nvram_commit(), -1);
    // Each command that writes must exit 1 with a message prefixed nvram:.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"set", "Disk.Key", big}, {"import", import}, {"default"}, {"commit"}}) {
        SCOPED_TRACE(args[0]);
        auto r = cli(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("nvram:"), std::string::npos) << r.err;
    }
    // Every failed write left the stores as they were: the old value, no imported key, and a saved
    // store that SQLite still finds whole.
    EXPECT_STREQ(nvram_get("Disk.Key"), "before");
    EXPECT_EQ(nvram_get("Big.G0.F0"), nullptr);
    EXPECT_EQ(sql_value(store_file("nvram.saved.db"), "PRAGMA integrity_check"), "ok");

    // With the filler gone, the same connection can set and commit again.
    unfill();
    EXPECT_EQ(nvram_set("Disk.Key", "after"), 0);
    EXPECT_STREQ(nvram_get("Disk.Key"), "after");
    EXPECT_EQ(nvram_commit(), 0);
}
