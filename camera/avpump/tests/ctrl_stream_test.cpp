// The command FIFO prepared before the daemon's start: held until the
// control thread takes it, closed on every way out of the start, and a
// failure to make it reported.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <unistd.h>

#include <avpump/ctrl.h>
#include <cam_test/root.h>

namespace
{

int open_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d && readdir(d))
        n++;
    if (d)
        closedir(d);
    return n;
}

TEST(CtrlStreamPrepared, HoldsTheFifoForItsScopeAndReportsAFailure)
{
    struct Row {
        const char *name;
        bool dangling; /* /tmp/stream a link to nowhere: not followed, not made */
    } rows[] = {{"FIFO made and opened", false}, {"FIFO that cannot be opened", true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        cam_test::TempRoot root;
        if (r.dangling) {
            ASSERT_EQ(symlink(root.path("/nowhere").c_str(), root.path("/tmp/stream").c_str()), 0);
        }
        int before = open_descriptors();
        {
            CtrlStreamPrepared prepared;
            EXPECT_EQ(prepared.ok(), !r.dangling);
            EXPECT_EQ(open_descriptors(), before + (r.dangling ? 0 : 1));
        }
        EXPECT_EQ(open_descriptors(), before) << "the prepared FIFO outlived its start";
    }
}

} // namespace
