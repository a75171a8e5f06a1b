// Runs spookd in test mode for one test: a private root, IPC keys offset by
// a base taken from the test's pid (so parallel tests never share a segment),
// the control socket for faults and counters, and the dump files.
#pragma once

#include <cam_test/util.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>
#include <cam_test/child.h>
#include <cam_test/ipc_keys.h>
#include <cam_test/root.h>

namespace spookd_test
{

using cam_test::use_private_ipc_keys;

using cam_test::wait_until;

class Spookd
{
  public:
    explicit Spookd(const cam_test::TempRoot &root) : root_(root) {}
    ~Spookd() { stop(); }

    /* Starts spookd -f -T <root>/dump plus extra arguments and waits until it
     * answers on its control socket. */
    bool start(const std::vector<std::string> &extra = {})
    {
        dump_ = root_.path("/dump");
        mkdir(dump_.c_str(), 0755);
        std::vector<std::string> argv = {std::string(CAM_BIN_DIR) + "/spookd", "-f", "-T", dump_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        /* Its output is the test's own: a sanitizer's report shows there. */
        if (child_.start(argv, "", {"CAM_SYSLOG_FILE=" + root_.path("/spookd.log")}) != 0)
            return false;
        /* a bound that only guards against a hang: a loaded machine takes
         * seconds to load GStreamer */
        return wait_until([&] { return ctl("ping") == "ok"; }, 60000);
    }

    /* SIGTERM and wait; the exit status, or -1 when it had to be killed. */
    int stop() { return child_.stop(5000); }

    pid_t pid() const { return child_.pid(); }
    const std::string &dump_dir() const { return dump_; }
    std::string log(int call) const
    {
        return cam_test::read_file(dump_ + "/stream-" + std::to_string(call) + ".log");
    }
    std::string bytes(int call) const
    {
        return cam_test::read_file(dump_ + "/stream-" + std::to_string(call) + ".bin");
    }

    /* One control command; its reply line without the line end. */
    std::string ctl(const std::string &line) const
    {
        cam::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        std::string path = dump_ + "/ctl.sock";
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        if (connect(fd.get(), (struct sockaddr *)&sa, sizeof sa) != 0)
            return "";
        struct timeval tv = {5, 0};
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string msg = line + "\n";
        if (send(fd.get(), msg.data(), msg.size(), MSG_NOSIGNAL) < 0)
            return "";
        std::string reply;
        char c;
        while (read(fd.get(), &c, 1) == 1 && c != '\n')
            reply += c;
        return reply;
    }

    /* The counters of one call number ("stats"), by name. */
    std::map<std::string, long> stats(int call) const
    {
        std::map<std::string, long> m;
        std::istringstream ss(ctl("stats " + std::to_string(call)));
        std::string w;
        while (ss >> w) {
            size_t eq = w.find('=');
            if (eq != std::string::npos)
                m[w.substr(0, eq)] = strtol(w.c_str() + eq + 1, nullptr, 10);
        }
        return m;
    }

  private:
    const cam_test::TempRoot &root_;
    std::string dump_;
    cam_test::Child child_;
};

/* Lines of a dump log that start with a word ("frame", "rec", "audio"). */
inline std::vector<std::string> lines_of(const std::string &text, const std::string &word)
{
    std::vector<std::string> out;
    std::istringstream ss(text);
    std::string l;
    while (std::getline(ss, l))
        if (l.compare(0, word.size() + 1, word + " ") == 0)
            out.push_back(l);
    return out;
}

/* The value of "name=" in a dump line, or -1. */
inline long field(const std::string &line, const std::string &name)
{
    size_t p = line.find(" " + name + "=");
    if (p == std::string::npos)
        return -1;
    return strtol(line.c_str() + p + name.size() + 2, nullptr, 10);
}

} // namespace spookd_test
