/*
 * Tests the camutil routines and the cambase helpers str_copy_to and fifo_make: list links, hex
 * conversion, time differences, short reads, byte order and the pipe and file writers. The Pipes
 * tests share a fixture that holds a cam_test::TempRoot, and they check what the writers left at
 * root.path() of each fixed path. cam_test::printed captures standard output, so tests can compare
 * the lines a call prints.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cam_test/root.h>
#include <cam_test/util.h>
#include <cambase/base.h>
#include <cambase/fifo.h>
#include <camutil/camutil.h>

namespace
{

// link is the first member, so a Node and its linklist_node share an address and the casts between
// them hold.
struct Node {
    linklist_node link;
    int value;
};

// Uses calloc rather than new because linklist_remove and linklist_free release nodes with free().
Node *make(int v)
{
    auto *n = (Node *)calloc(1, sizeof(Node));
    n->value = v;
    return n;
}

// Walks the nodes forward and checks that each prev points at the node before it, so a broken back
// link fails at the node where it breaks.
std::vector<int> values(Node *head)
{
    std::vector<int> out;
    Node *prev = nullptr;
    for (auto *n = head; n; n = (Node *)n->link.next) {
        EXPECT_EQ((Node *)n->link.prev, prev);
        prev = n;
        out.push_back(n->value);
    }
    return out;
}

} // namespace

TEST(LinkList, AppendRemoveFreeKeepLinksConsistent)
{
    Node *head = nullptr;
    Node *a = make(1), *b = make(2), *c = make(3);
    linklist_append(&head, a);
    linklist_append(&head, b);
    linklist_append(&head, c);
    EXPECT_EQ(values(head), (std::vector<int>{1, 2, 3}));
    linklist_remove(&head, b); /* middle */
    EXPECT_EQ(values(head), (std::vector<int>{1, 3}));
    linklist_remove(&head, a); /* head */
    EXPECT_EQ(values(head), (std::vector<int>{3}));
    // A null node returns before anything is touched.
    linklist_remove(&head, nullptr);
    linklist_append(&head, make(4));
    EXPECT_EQ(values(head), (std::vector<int>{3, 4}));
    // Only nodes 3 and 4 are left to free, because remove already freed a and b.
    linklist_free(&head);
    EXPECT_EQ(head, nullptr);
    Node *empty = nullptr;
    Node outside{};
    // outside is on the stack. The empty-list check returns before free(), so it is never
    // released.
    linklist_remove(&empty, &outside); /* empty list: nothing happens, nothing freed */
    EXPECT_EQ(empty, nullptr);
}

TEST(Hex, PairsNibblesAndRespectsCapacity)
{
    char t1[] = "0a1B";
    unsigned char out[4] = {0};
    EXPECT_EQ(hex_to_bytes(t1, 4, out, 1), 1);
    EXPECT_EQ(out[0], 0x0A);
    // A fresh copy is needed because the first call upper-cased t1 in place.
    char t2[] = "0a1B";
    EXPECT_EQ(hex_to_bytes(t2, 4, out, 2), 2);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0x1B);
    EXPECT_STREQ(t2, "0A1B"); /* upper-cased in place */
    char t3[] = "zz7";
    // 'z' reads as 0, and the odd '7' is dropped, so one zero byte results.
    EXPECT_EQ(hex_to_bytes(t3, 3, out, 4), 1);
    EXPECT_EQ(out[0], 0x00);

    unsigned char bytes[] = {0x0A, 0xFF, 0x10};
    char hex[8];
    EXPECT_EQ(bytes_to_hex(bytes, 3, hex, 5), 4); /* room for two bytes only */
    EXPECT_EQ(std::string(hex, 4), "0AFF");
}

TEST(TimevalDiff, TruncatesTowardZero)
{
    // A 1 us gap truncates to 0 ms; 10.999999 s to 12.0015 s is 1001501 us, which gives 1001 ms.
    struct timeval a = {10, 999999}, b = {11, 0};
    EXPECT_EQ(timeval_diff_ms(&a, &b), 0);
    struct timeval c = {12, 1500};
    EXPECT_EQ(timeval_diff_ms(&a, &c), 1001);
    EXPECT_EQ(timeval_diff_ms(&c, &a), -1001);
}

TEST(Text, BoundedCopyNeverRunsPastItsRoom)
{
    char dst[5];
    memset(dst, 'x', sizeof dst);
    // Five bytes of room hold four characters and the terminator; a null source leaves an empty
    // string and returns 0.
    EXPECT_EQ(str_copy_to(dst, sizeof dst, "abcdefgh"), 4u);
    EXPECT_STREQ(dst, "abcd");
    EXPECT_EQ(str_copy_to(dst, sizeof dst, nullptr), 0u);
    EXPECT_STREQ(dst, "");
    char up[] = "Mixed1";
    EXPECT_STREQ(strtoupper(up), "MIXED1");
    // strtoupper returns the same buffer, so strtolower works on the text it just upper-cased.
    EXPECT_STREQ(strtolower(up), "mixed1");
}

TEST(ReadFull, CollectsShortReadsAndReportsEnd)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "abc", 3), 3);
    ASSERT_EQ(write(p[1], "de", 2), 2);
    char buf[8];
    // The two writes sit in the pipe together; read_full gathers five bytes however many reads the
    // pipe needs.
    EXPECT_EQ(read_full(p[0], buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "abcde");
    close(p[1]);
    // With the write end closed and the pipe empty, read() returns 0 (end of file).
    EXPECT_EQ(read_full(p[0], buf, 1), 0);
    close(p[0]);
    EXPECT_EQ(can_read(-1), -1);
}

TEST(ReadExact, SaysWhyItStopped)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "abcd", 4), 4);
    close(p[1]);
    char buf[8];
    ssize_t r = -2;
    EXPECT_EQ(cam_test::printed([&] { r = read_exact(p[0], buf, 4); }), "");
    EXPECT_EQ(r, 4);
    EXPECT_EQ(cam_test::printed([&] { r = read_exact(p[0], buf, 3); }),
              "external: connection closed reading 3 bytes, fd=" + std::to_string(p[0]) + "\n");
    EXPECT_EQ(r, 0);
    close(p[0]);
    // Reading a closed descriptor fails with EBADF. The line reports the read result, -1, where
    // the end-of-file line reports the requested 3.
    EXPECT_EQ(cam_test::printed([&] { r = read_exact(p[0], buf, 2); }),
              "external: error reading -1 bytes: Bad file descriptor, fd=" + std::to_string(p[0]) +
                  "\n");
    EXPECT_EQ(r, -1);
}

TEST(Words, LittleEndianInAByteBuffer)
{
    unsigned char b[6] = {0};
    le16_put(b, 0xBEEF);
    le32_put(b + 2, 0xDEADBEEFUL);
    const unsigned char want[6] = {0xEF, 0xBE, 0xEF, 0xBE, 0xAD, 0xDE};
    EXPECT_EQ(memcmp(b, want, 6), 0);
    EXPECT_EQ(le16_get(b), 0xBEEFu);
    EXPECT_EQ(le32_get(b + 2), 0xDEADBEEFUL);
    // 0x12345 keeps only 0x2345, and b[2] still holds EF, so le16_put writes exactly two bytes.
    le16_put(b, 0x12345); /* only the low 16 bits */
    EXPECT_EQ(le16_get(b), 0x2345u);
    EXPECT_EQ(b[2], 0xEF);
}

TEST(Text, HexDumpAndPairSetter)
{
    const unsigned char bytes[] = {0x00, 0x0a, 0xff};
    EXPECT_EQ(cam_test::printed([&] { hex_dump(bytes, sizeof bytes); }), "000aff\n");
    // Zero bytes print only the line end.
    EXPECT_EQ(cam_test::printed([&] { hex_dump(bytes, 0); }), "\n");
    cam_pair *a = pair_set(7);
    EXPECT_EQ(a->first, 7);
    EXPECT_EQ(a->second, 0);
    a->second = 5;
    // The second call returns the same static pair and clears the 5 written through a.
    EXPECT_EQ(pair_set(-3), a) << "one static pair";
    EXPECT_EQ(a->first, -3);
    EXPECT_EQ(a->second, 0);
}

class Pipes : public ::testing::Test
{
  protected:
    cam_test::TempRoot root;
};

TEST_F(Pipes, EventReachesAReaderAndIsLostWithoutOne)
{
    ASSERT_EQ(event_pipes_init(), 0);
    struct stat st;
    ASSERT_EQ(stat(root.path("/tmp/event").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0777u);

    // The writer opens the FIFO read-write, so the open succeeds without a reader. The text is
    // dropped when the last descriptor closes, so the later read sees only the 11 bytes of
    // recordReady.
    event_send("lost"); /* no reader: returns at once */
    int fd = open(root.path("/tmp/event").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    event_send("recordReady");
    char buf[64] = {0};
    EXPECT_EQ(read(fd, buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "recordReady");
    close(fd);
}

TEST_F(Pipes, WritersNeverBlockOnAStalledReader)
{
    std::string path = root.path("/tmp/audio_pipe");
    ASSERT_EQ(fifo_make("/tmp/audio_pipe"), 0);
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK); /* held, never read */
    ASSERT_GE(reader, 0);
    std::string chunk(3200, 'a');
    auto t0 = std::chrono::steady_clock::now();
    // The reader never drains the pipe, and the 200 rounds of two 3200-byte writes far exceed what
    // a pipe buffer holds. Each write that finds the pipe full fails with EAGAIN instead of
    // waiting.
    for (int i = 0; i < 200; i++) {
        fifo_write_data("/tmp/audio_pipe", chunk.data(), chunk.size());
        fifo_write_text("/tmp/audio_pipe", chunk.c_str());
    }
    EXPECT_EQ(send_pipe_msg("/tmp/audio_pipe", chunk.c_str()), -1); /* full: dropped */
    auto spent = std::chrono::steady_clock::now() - t0;
    /* A blocked writer would hang here for ever; the bound only catches that. */
    EXPECT_LT(spent, std::chrono::seconds(20));
    close(reader);
}

TEST_F(Pipes, FifoWriterMakesMissingFifoAndWritesIntoPlainFile)
{
    EXPECT_EQ(fifo_write_text("/tmp/md_data", "m=1"), 0);
    struct stat st;
    ASSERT_EQ(stat(root.path("/tmp/md_data").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    cam_test::write_file(root.path("/tmp/plain"), "older and longer");
    // The open truncates a plain file, so the shorter new text replaces the longer old one
    // completely.
    EXPECT_EQ(fifo_write_text("/tmp/plain", "new"), 0);
    EXPECT_EQ(cam_test::read_file(root.path("/tmp/plain")), "new");

    EXPECT_EQ(file_write_text("/tmp/lum_value", "120"), 0);
    EXPECT_EQ(cam_test::read_file(root.path("/tmp/lum_value")), "120");
    // The directory is missing, so the open fails and the call returns -1.
    EXPECT_EQ(file_write_text("/no/such/dir/x", "1"), -1);
}

TEST_F(Pipes, SendPipeMsgEndsEachLineOnce)
{
    int fd = -1;
    ASSERT_EQ(fifo_make("/tmp/sensor_status"), 0);
    fd = open(root.path("/tmp/sensor_status").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(send_pipe_msg("/tmp/sensor_status", "error"), 0);
    EXPECT_EQ(send_pipe_msg("/tmp/sensor_status", "ok\n"), 0);
    char buf[32] = {0};
    // "error" gets a line end and "ok\n" keeps its own: 6 + 3 = 9 bytes.
    EXPECT_EQ(read(fd, buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "error\nok\n");
    close(fd);
    /* Without a reader the line is dropped at once instead of waiting. */
    EXPECT_EQ(send_pipe_msg("/tmp/sensor_status", "x"), -1);

    cam_test::write_file(root.path("/tmp/reply"), "stale text");
    EXPECT_EQ(send_pipe_msg("/tmp/reply", "fresh"), 0);
    EXPECT_EQ(cam_test::read_file(root.path("/tmp/reply")), "fresh\n");
}

TEST_F(Pipes, SendPipeMsgSaysWhatBecameOfItsLine)
{
    ASSERT_EQ(fifo_make("/tmp/led_pipe"), 0);
    int fd = open(root.path("/tmp/led_pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(cam_test::printed([] { send_pipe_msg("/tmp/led_pipe", "lum=3"); }),
              "send_pipe_msg msg[lum=3]\n");
    close(fd);
    EXPECT_EQ(cam_test::printed([] { send_pipe_msg("/tmp/led_pipe", "lum=4"); }),
              "send_pipe_msg /tmp/led_pipe fail\n")
        << "no reader";
    // The FIFO cannot be made under a missing directory, so the create line is printed instead.
    EXPECT_EQ(cam_test::printed([] { send_pipe_msg("/tmp/none/pipe", "x"); }),
              "create /tmp/none/pipe pipe fail!\n");
}

TEST_F(Pipes, MakeDirsAndFormattedWrite)
{
    EXPECT_EQ(make_dirs("/tmp/a/b/c"), 0);
    struct stat st;
    ASSERT_EQ(stat(root.path("/tmp/a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // With a trailing slash, the last prefix is the whole path; mkdir's EEXIST on directories
    // already made counts as success.
    EXPECT_EQ(make_dirs("/tmp/a/b/c/"), 0) << "made already, and a trailing slash";
    // 1105 characters is past the 1024 limit, so make_dirs fails before touching the disk.
    EXPECT_EQ(make_dirs(("/tmp/" + std::string(1100, 'x')).c_str()), -1);
    cam_test::write_file(root.path("/tmp/file"), "");
    // mkdir of /tmp/file reports EEXIST and is accepted, but making d under a plain file fails.
    EXPECT_EQ(make_dirs("/tmp/file/d"), -1) << "a file in the way";

    EXPECT_EQ(file_write_format("/tmp/a/b/c/f", "%s=%d", "lum", 42), 0);
    EXPECT_EQ(cam_test::read_file(root.path("/tmp/a/b/c/f")), "lum=42");
    EXPECT_EQ(file_write_format("/tmp/a/b/c/f", "%s", std::string(5000, 'y').c_str()), 0);
    // The 4096-byte buffer keeps 4095 characters and the terminator, so a 5000-character text is
    // cut to 4095.
    EXPECT_EQ(cam_test::read_file(root.path("/tmp/a/b/c/f")), std::string(4095, 'y'));
}

TEST_F(Pipes, WritersRefuseToFollowALink)
{
    cam_test::write_file(root.path("/tmp/target"), "keep");
    ASSERT_EQ(symlink(root.path("/tmp/target").c_str(), root.path("/tmp/lum_value").c_str()), 0);
    EXPECT_EQ(file_write_text("/tmp/lum_value", "0"), -1);
    EXPECT_EQ(cam_test::read_file(root.path("/tmp/target")), "keep");
}
