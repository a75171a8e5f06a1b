// A private root for one test: $CAM_ROOT points at a fresh directory with the
// usual top-level folders, removed again when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace cam_test
{

class TempRoot
{
  public:
    TempRoot()
    {
        // mkdtemp fills in the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/camroot.XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (!d)
            abort();
        dir_ = d;
        for (const char *sub : {"tmp", "var", "etc", "proc", "dev", "sim"})
            std::filesystem::create_directories(dir_ + "/" + sub);
        // The earlier CAM_ROOT is kept, and whether there was one at all, so the destructor can
        // put back exactly what was there or unset it.
        old_ = getenv("CAM_ROOT") ? getenv("CAM_ROOT") : "";
        had_old_ = getenv("CAM_ROOT") != nullptr;
        setenv("CAM_ROOT", dir_.c_str(), 1);
    }
    ~TempRoot()
    {
        if (had_old_)
            setenv("CAM_ROOT", old_.c_str(), 1);
        else
            unsetenv("CAM_ROOT");
        std::error_code ec;
        // Setting CAM_KEEP_ROOT leaves the tree behind for inspection; the error_code overload
        // keeps a failed removal from throwing in a destructor.
        if (!getenv("CAM_KEEP_ROOT"))
            std::filesystem::remove_all(dir_, ec);
    }
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    const std::string &dir() const { return dir_; }
    // p is appended as is, so it starts with '/': path("/log/syslog") is dir_ + "/log/syslog".
    std::string path(const std::string &p) const { return dir_ + p; }

  private:
    std::string dir_;
    std::string old_;
    bool had_old_ = false;
};

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    // A missing or unreadable file yields "", which callers test with empty().
    ss << f.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
    // The parent folders are made first, so a file deep in a fresh root can be written.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

} // namespace cam_test
