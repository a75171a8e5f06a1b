// camweb as a test's peer: started in the test's root on a free port,
// stopped (SIGTERM, then reaped) when the object goes. Also the small
// pieces tests use to feed it: accounts in the store and md_data lines.
#pragma once

#include <cambase/base.h>
#include <nvram/nvram.h>

#include <cam_test/root.h>
#include <cam_test/util.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace camweb_test
{

class CamwebProcess
{
  public:
    // The store gets one account, admin with password "secret".
    explicit CamwebProcess(const cam_test::TempRoot &root) : root_(root)
    {
        nvram_close(); // the store of this root, not of an earlier test's
        nvram_set("user.username", "admin,viewer");
        nvram_set("user.password", "secret,look");
        SpawnOptions o;
        o.background = true;
        SpawnResult r = spawn({CAM_BIN_DIR "/camweb", "--port", "0"}, o);
        pid_ = r.pid;
        std::string portfile = root.path("/var/run/camweb.port");
        cam_test::wait_until([&] { return !cam_test::read_file(portfile).empty(); }, 20000, 10);
        port_ = atoi(cam_test::read_file(portfile).c_str());
        // The server holds the FIFO open for reading by now, so this does
        // not block; writes wait while the FIFO is full.
        md_fd_ = open(root_.path("/tmp/md_data").c_str(), O_WRONLY | O_CLOEXEC);
    }
    ~CamwebProcess()
    {
        stop();
        if (md_fd_ >= 0)
            close(md_fd_);
    }
    CamwebProcess(const CamwebProcess &) = delete;
    CamwebProcess &operator=(const CamwebProcess &) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Ends the server; the exit status (or -1).
    int stop()
    {
        if (pid_ <= 0)
            return -1;
        kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // Writes text to /tmp/md_data in one write, as the media daemon does.
    void md_write(const std::string &text)
    {
        ASSERT_GE(md_fd_, 0);
        // One write as long as it fits the FIFO (what the media daemon writes
        // always does); a longer text may go in pieces.
        for (size_t off = 0; off < text.size();) {
            ssize_t n = write(md_fd_, text.data() + off, text.size() - off);
            ASSERT_GT(n, 0) << strerror(errno);
            off += static_cast<size_t>(n);
        }
    }

  private:
    const cam_test::TempRoot &root_;
    pid_t pid_ = -1;
    int port_ = 0;
    int md_fd_ = -1;
};

} // namespace camweb_test
