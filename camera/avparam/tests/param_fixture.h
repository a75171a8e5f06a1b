// A private configuration store for one test: the factory defaults (the
// test environment points CAM_NVRAM_DEFAULT at etc/nvram.default) with the
// given keys set on top, and an empty cache in front of it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <avparam/param.h>
#include <cam_test/root.h>
#include <nvram/nvram.h>

namespace avparam_test
{

using Keys = std::vector<std::pair<std::string, std::string>>;

class Store
{
  public:
    explicit Store(const Keys &keys = {})
    {
        nvram_close();
        db_flush("*");
        setenv("CAM_SYSLOG_FILE", root_.path("/syslog.txt").c_str(), 1);
        for (auto &[k, v] : keys)
            EXPECT_EQ(nvram_set(k.c_str(), v.c_str()), 0) << k;
    }
    ~Store()
    {
        db_flush("*");
        nvram_close();
        unsetenv("CAM_SYSLOG_FILE");
    }
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    std::string syslog() const { return cam_test::read_file(root_.path("/syslog.txt")); }
    const cam_test::TempRoot &root() const { return root_; }

  private:
    cam_test::TempRoot root_;
};

/* Runs f with standard output captured; returns what it printed. */
template <typename F> std::string printed(F &&f)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

/* Keys that disable every profile but the ones a case sets itself. */
inline Keys only_profiles(const Keys &enabled)
{
    Keys k;
    for (int n = 1; n <= PROFILE_COUNT; n++)
        k.push_back({"Image.I0.Appearance" + std::to_string(n) + ".Enabled", "no"});
    k.insert(k.end(), enabled.begin(), enabled.end());
    return k;
}

/* A readable test name from a case description. */
inline std::string case_name(const char *text)
{
    std::string n;
    for (const char *p = text; *p && n.size() < 60; p++)
        n += isalnum((unsigned char)*p) ? *p : '_';
    return n;
}

} // namespace avparam_test
