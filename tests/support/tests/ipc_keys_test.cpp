// The System V key blocks of test processes and of the viewer's scripts,
// taken from one range with one set of locks.
#include "cam_test/child.h"
#include "cam_test/ipc_keys.h"
#include "cam_test/root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

/* With room for two blocks above the runner's base, a script and a test
 * process take one each, whatever their pids; with both taken, the script
 * finds none. The locks are this test's own, away from other runs'. */
TEST(IpcKeys, ScriptsAndTestsClaimBlocksFromTheRunnersBase)
{
    cam_test::TempRoot root;
    setenv("CAM_TEST_PORT_DIR", root.path("/locks").c_str(), 1);
    const long block = 0x10000, start = 0x7fffffffL - 2 * block;
    setenv("CAM_IPC_KEY_BASE", std::to_string(start).c_str(), 1);
    long mine = std::stol(cam_test::ipc_key_base());
    EXPECT_TRUE(mine == start || mine == start + block) << mine;

    const std::string out = root.path("/tmp/keys.out");
    auto script = [&] {
        cam_test::Child sh({"bash", "-c",
                            "source " CAM_SOURCE_DIR "/pc/vidora/tests/xvfb_lib.sh && "
                            "ipc_key_base k && echo $k"},
                           out);
        return sh.wait_exit(20000);
    };
    EXPECT_EQ(script(), 0);
    long other = mine == start ? start + block : start;
    EXPECT_EQ(cam_test::read_file(out), std::to_string(other) + "\n");

    const int held = cam_test::ports_detail::claim("ipc-" + std::to_string(other));
    ASSERT_GE(held, 0) << "the script's claim outlived it";
    EXPECT_EQ(script(), 1) << cam_test::read_file(out);
    close(held);
}

} // namespace
