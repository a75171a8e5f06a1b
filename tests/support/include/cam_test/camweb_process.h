// camweb as a test's peer: started in the test's root on a free port,
// stopped when the object goes. Also the small pieces tests use to feed it:
// accounts in the store and md_data lines.
#pragma once

#include <cambase/base.h>
#include <nvram/nvram.h>

#include <cam_test/child.h>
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
        // Its output is the test's own: a sanitizer's report shows there.
        server_.start({CAM_BIN_DIR "/camweb", "--port", "0"}, "");
        std::string portfile = root.path("/var/run/camweb.port");
        // A loaded machine may take many seconds to start a sanitized
        // server; one that never starts is named here, not as a refused
        // connection in every exchange after.
        if (!cam_test::wait_until([&] { return !cam_test::read_file(portfile).empty(); }, 60000,
                                  10))
            ADD_FAILURE() << "camweb wrote no port file within 60 s";
        port_ = atoi(cam_test::read_file(portfile).c_str());
        // The server holds the FIFO open for reading by now, so this does
        // not block; writes wait while the FIFO is full.
        md_fd_.reset(open(root_.path("/tmp/md_data").c_str(), O_WRONLY | O_CLOEXEC));
    }
    ~CamwebProcess() { stop(); } // the server ends before md_data is closed
    CamwebProcess(const CamwebProcess &) = delete;
    CamwebProcess &operator=(const CamwebProcess &) = delete;

    int port() const { return port_; }
    pid_t pid() const { return server_.pid(); }
    // Ends the server (SIGTERM; SIGKILL after 5 s); its exit code, or -1
    // when it had to be killed.
    int stop() { return server_.stop(5000); }

    // Writes text to /tmp/md_data in one write, as the media daemon does.
    void md_write(const std::string &text)
    {
        ASSERT_TRUE(md_fd_);
        // One write as long as it fits the FIFO (what the media daemon writes
        // always does); a longer text may go in pieces.
        for (size_t off = 0; off < text.size();) {
            ssize_t n = write(md_fd_.get(), text.data() + off, text.size() - off);
            ASSERT_GT(n, 0) << strerror(errno);
            off += static_cast<size_t>(n);
        }
    }

  private:
    const cam_test::TempRoot &root_;
    cam_test::Child server_;
    int port_ = 0;
    cam::UniqueFd md_fd_;
};

} // namespace camweb_test
