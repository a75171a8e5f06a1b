/*
 * Checks the store's everyday behaviour through the library and through the nvram command run as a
 * separate process. It covers seeding from the fixture's factory file, how long returned text
 * stays valid, writes seen across processes, commit and rebuilding from the saved store, default
 * restores, password masking and file modes, import, and forked writers. The Store tests run on
 * the fixture's root, so the library and the command meet on the same files. The Tokens and
 * Helpers tests need no store and check token_parsing, trim, regmatch and the semaphore calls.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <sys/sem.h>
#include <sys/wait.h>

#include <cam_test/ipc_keys.h>

#include "store_fixture.h"

TEST_F(Store, SeedsFromFactoryValuesAndReadsThemBack)
{
    EXPECT_STREQ(nvram_get("Network.RTSP.Port"), "554");
    EXPECT_STREQ(nvram_get("Eq.Key"), " a=b ");
    EXPECT_EQ(nvram_get("No.Such"), nullptr);
    EXPECT_STREQ(nvram_safe_get("Image.I%d.Brightness", 0), "50");
    // nvram_safe_get formats the key first and returns "" rather than nullptr for a missing key.
    EXPECT_STREQ(nvram_safe_get("Missing.M%d", 3), "");
    char buf[4];
    // A 4-byte buffer holds three characters and the terminator, so " a=b " comes back as " a=",
    // and a missing key gives the default.
    EXPECT_STREQ(nvram_get_with_buffer(buf, sizeof buf, "dflt", "Network.RTSP.Port"), "554");
    EXPECT_STREQ(nvram_get_with_buffer(buf, sizeof buf, "", "Eq.Key"), " a="); /* bounded */
    EXPECT_STREQ(nvram_get_with_buffer(buf, sizeof buf, "no", "Missing.Key"), "no");
}

TEST_F(Store, ReturnedTextStaysValidUntilItsKeyIsReadAgain)
{
    ASSERT_EQ(nvram_set("A.B", "first"), 0);
    ASSERT_EQ(nvram_set("C.D", "other"), 0);
    // Each key has its own slot, and a returned pointer keeps its text until that same key is read
    // again.
    const char *v1 = nvram_get("A.B");
    const char *other = nvram_get("C.D");
    ASSERT_EQ(nvram_set("A.B", "second"), 0);
    EXPECT_STREQ(v1, "first"); /* a change alone leaves the text alone */
    EXPECT_STREQ(nvram_get("A.B"), "second");
    EXPECT_STREQ(v1, "second"); /* the key's slot, rewritten by the read */
    EXPECT_STREQ(other, "other");
    nvram_close();
    EXPECT_STREQ(other, "other"); /* texts outlive the connection */
}

TEST_F(Store, ProcessesSeeEachOthersWritesAtOnce)
{
    auto r = cli({"set", "A.B", "x y"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = cli({"get", "A.B"});
    EXPECT_EQ(r.out, "x y\n");
    EXPECT_STREQ(nvram_get("A.B"), "x y");
    ASSERT_EQ(nvram_set("C.D", "from lib"), 0);
    EXPECT_EQ(cli({"get", "C.D"}).out, "from lib\n");
    r = cli({"get", "No.Such"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "nvram: No.Such: no such key\n"); /* a missing key is said, not silent */
}

TEST_F(Store, CommittedValuesSurviveLosingTheRunTimeStore)
{
    ASSERT_EQ(cli({"set", "A.B", "committed"}).status, 0);
    // A set made by the command marks the store modified, and a commit clears the flag.
    EXPECT_EQ(nvram_modified(), 1);
    ASSERT_EQ(cli({"commit"}).status, 0);
    EXPECT_EQ(nvram_modified(), 0);
    ASSERT_EQ(cli({"set", "A.B", "uncommitted"}).status, 0);
    nvram_close();
    // Deleting the run-time store with its WAL and shared-memory files makes the next reader
    // rebuild it from the saved store, which holds only the committed value.
    for (const char *f : {"nvram.db", "nvram.db-wal", "nvram.db-shm"})
        unlink(root.path(std::string("/var/nvram/") + f).c_str());
    EXPECT_EQ(cli({"get", "A.B"}).out, "committed\n");
    // Factory values are present again after the rebuild.
    EXPECT_STREQ(nvram_get("Network.RTSP.Port"), "554");
}

TEST_F(Store, DefaultsRestoreAllOrOnlyImageSettings)
{
    ASSERT_EQ(nvram_set("Image.I0.Brightness", "90"), 0);
    ASSERT_EQ(nvram_set("Network.RTSP.Port", "8554"), 0);
    ASSERT_EQ(nvram_set("Extra.Key", "1"), 0);
    // set_image_default resets only the keys from the factory file's [image] section and leaves
    // other changes in place.
    ASSERT_EQ(set_image_default(), 0);
    EXPECT_STREQ(nvram_get("Image.I0.Brightness"), "50");
    EXPECT_STREQ(nvram_get("Network.RTSP.Port"), "8554");
    // The default command resets every factory key and drops keys that the factory file lacks.
    ASSERT_EQ(cli({"default"}).status, 0);
    EXPECT_STREQ(nvram_get("Network.RTSP.Port"), "554");
    EXPECT_EQ(nvram_get("Extra.Key"), nullptr);
}

TEST_F(Store, ShowMasksPasswordsAndFilesArePrivate)
{
    // The read creates the store so show has something to list.
    nvram_get("Network.RTSP.Port");
    auto shown = cli({"show"}).out;
    EXPECT_NE(shown.find("Users.Admin.Password=********"), std::string::npos);
    EXPECT_EQ(shown.find("secret"), std::string::npos);
    EXPECT_NE(cli({"show", "--reveal"}).out.find("Users.Admin.Password=secret"), std::string::npos);
    ASSERT_EQ(nvram_commit(), 0);
    for (const char *f : {"nvram.db", "nvram.saved.db"}) {
        struct stat st;
        ASSERT_EQ(stat(root.path(std::string("/var/nvram/") + f).c_str(), &st), 0) << f;
        // Both store files must be readable and writable by their owner only.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
}

TEST_F(Store, ImportSetsEveryKeyOfAFile)
{
    std::string f = root.path("/tmp/import.txt");
    // A line without '=' is passed over and is not an error.
    cam_test::write_file(f, "I.A=1\nnot a key line\nI.B=two words\n");
    ASSERT_EQ(cli({"import", f}).status, 0);
    EXPECT_STREQ(nvram_get("I.A"), "1");
    EXPECT_STREQ(nvram_get("I.B"), "two words");
    EXPECT_EQ(cli({"import", root.path("/nope")}).status, 1);
    // A missing file makes import exit 1, and an unknown command exits 2.
    EXPECT_EQ(cli({"frobnicate"}).status, 2);
}

TEST_F(Store, ParallelWritersLoseNothing)
{
    std::vector<pid_t> kids;
    for (int p = 0; p < 8; p++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            nvram_close(); /* never share a connection across fork */
            int bad = 0;
            for (int i = 0; i < 1000; i++) {
                // Each child writes 1000 keys of its own, Par.P<p>_<i> = i*p, so no two processes
                // write the same key.
                std::string k = "Par.P" + std::to_string(p) + "_" + std::to_string(i);
                bad += nvram_set(k.c_str(), std::to_string(i * p).c_str()) != 0;
            }
            // _exit ends the child without running the parent's test teardown or exit handlers;
            // the exit status reports whether any set failed.
            _exit(bad ? 1 : 0);
        }
        kids.push_back(pid);
    }
    for (pid_t k : kids) {
        int st = 0;
        waitpid(k, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    int found = 0;
    for (int p = 0; p < 8; p++)
        for (int i = 0; i < 1000; i++) {
            std::string k = "Par.P" + std::to_string(p) + "_" + std::to_string(i);
            const char *v = nvram_get(k.c_str());
            found += v && std::string(v) == std::to_string(i * p);
        }
    // 8 processes times 1000 keys means all 8000 keys must be present with their values.
    EXPECT_EQ(found, 8000);
}

TEST(Tokens, SplitAtEveryDelimiterNumberedFromOne)
{
    // Fields are numbered from 1 and field[0] stays null. The empty text between "::" is a field
    // of its own, so three delimiters give 4 fields.
    token_list *t = token_parsing("SENSOR:0x10::SET", ":");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->count, 4);
    EXPECT_EQ(t->field[0], nullptr);
    EXPECT_STREQ(t->field[1], "SENSOR");
    EXPECT_STREQ(t->field[2], "0x10");
    EXPECT_STREQ(t->field[3], "");
    EXPECT_STREQ(t->field[4], "SET");
    free_token(t);
    // An empty string gives one empty field.
    t = token_parsing("", ":");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count, 1);
    free_token(t);
    EXPECT_EQ(token_parsing(nullptr, ":"), nullptr);
}

TEST(Helpers, TrimRegmatchAndSemaphore)
{
    char s[] = " \t value \n";
    EXPECT_STREQ(trim(s), "value");
    // regmatch returns 1 on a match, 0 on no match, and -1 for a pattern that does not compile.
    EXPECT_EQ(regmatch("Received 1 reply", "\\(?Received 1 reply\\)?", nullptr, 0), 1);
    EXPECT_EQ(regmatch("nothing", "Received", nullptr, 0), 0);
    EXPECT_EQ(regmatch("x", "(", nullptr, 0), -1);

    cam_test::use_private_ipc_keys();
    int id = sema_init(0x3FFF);
    // The variable is removed once the id is obtained, so later tests run without it.
    unsetenv("CAM_IPC_KEY_BASE");
    ASSERT_GE(id, 0);
    // sema_p and sema_v must both return a positive value here.
    EXPECT_GT(sema_p(id), 0);
    EXPECT_GT(sema_v(id), 0);
    // System V semaphores outlive the process, so the set is removed explicitly.
    semctl(id, 0, IPC_RMID);
}
