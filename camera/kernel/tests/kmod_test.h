// What the tests of the video-source modules share: a fixture that loads
// the module on the kernel shim in a private root, the framework harness for
// walking register programs, the raw descriptor bytes, and the load failures
// every module answers alike.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <cam_test/root.h>
#include <devsim/devsim_i2c.h>
#include <kshim/kshim.h>

namespace kmod_test
{

/* The descriptor as the capture driver sees it, copied while registered. */
struct Desc {
    uint8_t b[4];
    vcap_input_desc d;
};

inline Desc registered()
{
    Desc out{};
    vcap_input_desc *d = kshim_fcap_input();
    EXPECT_NE(d, nullptr);
    if (d) {
        memcpy(out.b, d, 4);
        out.d = *d;
    }
    return out;
}

/* Every transfer acknowledged; the count of calls is kept by the shim. */
inline int ack_all(i2c_msg *, int num, int, void *)
{
    return num;
}

/* A register program: its name, its lines and how many lines it holds. */
struct Program {
    const char *name;
    const char *const *lines;
    size_t count;
};

class KmodTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        kshim_reset();
        ASSERT_EQ(kshim_insmod(HARNESS_PATH, "", &harness), 0);
    }
    void TearDown() override
    {
        if (mod) {
            EXPECT_EQ(kshim_rmmod(mod), 0);
        }
        kshim_rmmod(harness);
        kshim_reset();
    }
    int load(const char *args = "")
    {
        kshim_log_clear();
        kshim_trace_clear();
        return kshim_insmod(KMOD_PATH, args, &mod);
    }
    void unload()
    {
        ASSERT_NE(mod, nullptr);
        ASSERT_EQ(kshim_rmmod(mod), 0);
        mod = nullptr;
    }
    /* Starts the input as the capture driver does; the trace of that start. */
    std::string start(int arg = 0)
    {
        kshim_trace_clear();
        vcap_input_desc *d = kshim_fcap_input();
        EXPECT_NE(d, nullptr);
        last_start = d ? d->init(arg) : -1;
        return kshim_trace();
    }
    std::string log() { return kshim_log(); }
    std::string mode_text() { return kshim_proc_text(mode_path); }
    ssize_t write_mode(const std::string &text) { return kshim_proc_put(mode_path, text); }

    /* Each program has its listed number of lines, each line stays within
     * the stored programs' bounds (shorter than 128 characters, at most 21
     * numbers, all "0x" hexadecimal, separated by ", " or " ") and the
     * framework's own runner turns it into bytes_per_line bytes (0: any
     * count from 3 up, for data runs). */
    void walk_programs(const std::vector<Program> &programs, int bytes_per_line)
    {
        auto line_bytes =
            (int (*)(const char *, uint8_t *))kshim_module_symbol(harness, "harness_line_bytes");
        ASSERT_NE(line_bytes, nullptr);
        for (const Program &p : programs) {
            size_t n = 0;
            for (; p.lines[n]; n++) {
                std::string line = p.lines[n];
                SCOPED_TRACE(std::string(p.name) + " line " + std::to_string(n + 1) + ": " + line);
                EXPECT_LT(line.size(), 128u);
                uint8_t bytes[32];
                int count = line_bytes(line.c_str(), bytes);
                if (bytes_per_line)
                    EXPECT_EQ(count, bytes_per_line);
                else
                    EXPECT_GE(count, 3);
                EXPECT_LE(count, 21);
                size_t numbers = 0;
                for (size_t i = 0; i < line.size();) {
                    EXPECT_EQ(line.compare(i, 2, "0x"), 0);
                    size_t j = i + 2;
                    while (j < line.size() && isxdigit((unsigned char)line[j]))
                        j++;
                    EXPECT_GT(j, i + 2);
                    numbers++;
                    if (j == line.size())
                        break;
                    if (line.compare(j, 2, ", ") == 0)
                        i = j + 2;
                    else if (line[j] == ' ')
                        i = j + 1;
                    else {
                        ADD_FAILURE() << "separator at " << j;
                        break;
                    }
                }
                EXPECT_EQ(numbers, (size_t)count);
            }
            EXPECT_EQ(n, p.count) << p.name;
        }
    }

    /* The load failures every module answers the same way; args loads the
     * module otherwise successfully. */
    void expect_common_load_failures(const char *chip, const char *dir, const char *args = "")
    {
        kshim_i2c_set_handler(ack_all, nullptr);
        std::string proc_dir = std::string("/proc/fcap/") + dir;
        kshim_module *m = nullptr;

        kshim_fcap_set_api_version(0x00010501);
        EXPECT_EQ(kshim_insmod(KMOD_PATH, args, &m), -EFAULT);
        EXPECT_NE(log().find(std::string("<3>") + chip +
                             "(input_init): Driver version is not compatibility with "
                             "fcap_common.ko.!\n"),
                  std::string::npos)
            << log();
        kshim_fcap_set_api_version(0x00010500);

        kshim_kmalloc_fail(1);
        EXPECT_EQ(kshim_insmod(KMOD_PATH, args, &m), -ENOMEM);

        kshim_fcap_fail_register(-EBUSY);
        EXPECT_EQ(kshim_insmod(KMOD_PATH, args, &m), -EBUSY);
        kshim_fcap_fail_register(0);
        EXPECT_FALSE(kshim_proc_exists(proc_dir.c_str()));

        kshim_log_clear();
        kshim_fcap_fail_proc_create(1);
        EXPECT_EQ(kshim_insmod(KMOD_PATH, args, &m), -EINVAL);
        EXPECT_NE(
            log().find(std::string("<3>") + chip + "(proc_init): Fail to create proc root!\n\n"),
            std::string::npos)
            << log();
        EXPECT_EQ(kshim_fcap_input(), nullptr) << "the descriptor is withdrawn";

        kshim_log_clear();
        kshim_fcap_fail_proc_create(2);
        EXPECT_EQ(kshim_insmod(KMOD_PATH, args, &m), -EINVAL);
        EXPECT_NE(
            log().find(std::string("<3>") + chip + "(proc_init): Fail to create proc mode!\n\n"),
            std::string::npos)
            << log();
        EXPECT_FALSE(kshim_proc_exists(proc_dir.c_str()));
        EXPECT_EQ(kshim_fcap_input(), nullptr);
        EXPECT_EQ(m, nullptr);
        kshim_i2c_set_handler(nullptr, nullptr);
    }

    /* References follow the module's life: refused while it unloads. */
    void expect_references()
    {
        vcap_input_desc *d = kshim_fcap_input();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->module_get(), 1);
        EXPECT_EQ(kshim_rmmod(mod), -EBUSY);
        d->module_put();
        static int during_unload;
        during_unload = -1;
        kshim_fcap_on_unregister(
            [](vcap_input_desc *desc, void *) { during_unload = desc->module_get(); }, nullptr);
        unload();
        EXPECT_EQ(during_unload, 0);
    }

    cam_test::TempRoot root;
    kshim_module *harness = nullptr;
    kshim_module *mod = nullptr;
    const char *mode_path = "";
    int last_start = 0;
};

} // namespace kmod_test
