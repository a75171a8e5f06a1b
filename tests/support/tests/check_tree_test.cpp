// scripts/check-tree's layer check, run on small trees of its own and on the
// tree itself.
#include "cam_test/child.h"
#include "cam_test/root.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

namespace
{

using cam_test::Child;

/* The components every case starts from: a platform program, a camera
 * library and a PC program, each with the build file that makes it. */
const std::map<std::string, std::string> kBase = {
    {"platform/standins/ptzhost/CMakeLists.txt",
     "add_executable(ptzhost ptzhost.cpp)\n"
     "target_link_libraries(ptzhost PRIVATE cambase ${CMAKE_DL_LIBS})\n"},
    {"platform/cambase/CMakeLists.txt", "add_library(cambase STATIC src/base.cpp)\n"},
    {"platform/cambase/include/cambase/base.h", "#pragma once\n"},
    {"camera/avparam/CMakeLists.txt", "add_library(avparam STATIC src/param.cpp)\n"
                                      "target_link_libraries(avparam PUBLIC cambase)\n"},
    {"camera/avparam/include/avparam/param.h", "#pragma once\n#include <cambase/base.h>\n"},
    {"pc/vidora/CMakeLists.txt",
     "add_executable(vidora main.cpp)\ntarget_link_libraries(vidora PRIVATE avparam)\n"},
    {"tests/support/CMakeLists.txt", "add_library(camtest INTERFACE)\n"},
};

// One variation of the base tree and what check-tree must say about it.
struct Case {
    const char *what;
    const char *file; /* written into the tree (appended to a base file) */
    const char *text;
    const char *found; /* what check-tree reports, "" for a clean tree */
};

const Case kCases[] = {
    {"the base tree", "", "", ""},
    {"a platform link to a camera library", "platform/standins/ptzhost/CMakeLists.txt",
     "target_link_libraries(ptzhost PRIVATE avparam)\n",
     "platform/standins/ptzhost/CMakeLists.txt:3 uses avparam, a target of camera/avparam"},
    {"a dependency over several lines, past a comment", "platform/cambase/CMakeLists.txt",
     "add_dependencies(cambase\n  # needs (the tool\n  vidora)\n",
     "platform/cambase/CMakeLists.txt:2 uses vidora, a target of pc/vidora"},
    {"a camera test linking a PC program", "camera/avparam/CMakeLists.txt",
     "cam_add_test(NAME avparam_test SOURCES t.cpp LIBS avparam vidora)\n",
     "camera/avparam/CMakeLists.txt:3 uses vidora"},
    {"a platform test linking camtest and its own layer", "platform/cambase/CMakeLists.txt",
     "cam_add_test(NAME cambase_test SOURCES t.cpp LIBS cambase camtest)\n", ""},
    {"a camera test on a platform program", "camera/avparam/CMakeLists.txt",
     "cam_add_test(NAME ptzhost_test SOURCES t.cpp LIBS ptzhost)\n", ""},
    {"a wrong-way include", "platform/cambase/src/base.cpp", "#include <avparam/param.h>\n",
     "platform/cambase/src/base.cpp:1 includes avparam/param.h"},
};

// gtest prints each case by its description in test output instead of by the struct's raw bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.what;
}

class CheckTree : public testing::TestWithParam<Case>
{
};

/* check-tree --layers over tree; its exit code, its output in *out. */
int check_layers(const cam_test::TempRoot &root, const std::string &tree, std::string *out)
{
    const std::string log = root.path("/tmp/check.log");
    // check-tree's output goes to a file in the temporary root and is read back only after the
    // program has exited.
    Child run({CAM_SOURCE_DIR "/scripts/check-tree", "--layers", tree}, log);
    int code = run.wait_exit(60000);
    *out = cam_test::read_file(log);
    return code;
}

TEST_P(CheckTree, RefusesOnlyWrongWayLinksAndIncludes)
{
    const Case &c = GetParam();
    cam_test::TempRoot root;
    const std::string tree = root.path("/tree");
    for (const auto &[path, text] : kBase)
        cam_test::write_file(tree + "/" + path, text);
    // An empty file name leaves the base tree unchanged.
    if (*c.file) {
        std::string path = tree + "/" + c.file;
        // The case's text goes after the file's base text, never in place of it.
        cam_test::write_file(path, cam_test::read_file(path) + c.text);
    }
    // The tree is made a git repository with every file staged before check-tree runs on it.
    ASSERT_EQ(Child({"git", "-C", tree, "init", "-q"}).wait_exit(), 0);
    ASSERT_EQ(Child({"git", "-C", tree, "add", "-A"}).wait_exit(), 0);

    std::string out;
    int code = check_layers(root, tree, &out);
    // A non-empty expectation needs exit code 1 and the "check-tree: " report line anywhere in the
    // output. The expected text may be a prefix, such as "...:3 uses vidora" without its target. A
    // clean case checks only for exit code 0.
    if (*c.found) {
        EXPECT_EQ(code, 1) << out;
        EXPECT_NE(out.find(std::string("check-tree: ") + c.found), std::string::npos) << out;
    } else {
        EXPECT_EQ(code, 0) << out;
    }
}

// Cases are named case0, case1 and so on by index, because each description contains spaces.
INSTANTIATE_TEST_SUITE_P(Trees, CheckTree, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &i) {
                             return "case" + std::to_string(i.index);
                         });

TEST(CheckTreeOwn, TheTreeAsItIsPasses)
{
    cam_test::TempRoot root;
    std::string out;
    // The real source tree must pass its own layer check.
    EXPECT_EQ(check_layers(root, CAM_SOURCE_DIR, &out), 0) << out;
}

} // namespace
