// A loopback FTP server for one test: accepts one control connection at a
// time on 127.0.0.1, records every command line exactly as it arrived (bytes
// between the verb and CR LF untouched) and the bytes of every stored file,
// and answers as a server that accepts any login: 331/230 for USER/PASS
// (sent as "user"/"pass" through the client's quote command too), 250 for
// CWD, 227/229 for PASV/EPSV, 200 for PORT/EPRT (it connects back), 150 then
// 226 for STOR, 221 for QUIT and 200 for anything else.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>

namespace svcprobe_test
{

// Each FtpPeer serves one control connection at a time on its own thread. The constructor binds
// the listening socket and starts serve(). That thread appends to commands_ and stored_ under
// lock_, while the test thread takes copies through commands() and stored(). Destruction sets
// stop_ and joins. The loops recheck stop_ every 50 ms, but a STOR in progress can hold the thread
// for up to 5 s per wait in accept_within or read_all.
class FtpPeer
{
  public:
    // Holds one STOR: name is the text after "STOR " exactly as sent, and data is every byte read
    // from the data connection until it closed or stayed silent for 5 s.
    struct Stored {
        std::string name;
        std::string data;
    };

    FtpPeer()
    {
        // Port 0 lets the kernel choose a free port. listen_on writes it into port_ before the
        // thread starts, so port() is valid once the constructor returns. On failure port_ stays
        // -1.
        fd_.reset(listen_on(0, &port_));
        // The lambda captures this, which is why copying is deleted below. The thread must never
        // outlive or follow a moved object.
        thread_ = std::thread([this] { serve(); });
    }
    ~FtpPeer()
    {
        // Both the accept loop and the session loop poll for at most 50 ms before rechecking this
        // flag, so join waits only for the current step to finish.
        stop_ = true;
        thread_.join();
    }
    FtpPeer(const FtpPeer &) = delete;
    FtpPeer &operator=(const FtpPeer &) = delete;

    int port() const { return port_; }
    // Counts accepted control connections, not commands. A test compares it before and after a
    // batch of runs to show that none of them connected.
    int connections() const { return connections_; }
    /* Every command line received so far, without its CR LF. */
    std::vector<std::string> commands()
    {
        std::lock_guard<std::mutex> g(lock_);
        return commands_;
    }
    // Returns a copy taken under lock_, so the caller can iterate while the server thread keeps
    // appending.
    std::vector<Stored> stored()
    {
        std::lock_guard<std::mutex> g(lock_);
        return stored_;
    }
    // Clears both logs but not connections_. Tests call it before each run so that commands() and
    // stored() show that run alone.
    void forget()
    {
        std::lock_guard<std::mutex> g(lock_);
        commands_.clear();
        stored_.clear();
    }

  private:
    // Returns the listening socket, or -1 when any step fails. When port is 0, getsockname reports
    // the port the kernel picked, and only on success is it written through bound. The backlog of
    // 4 lets a client wait while a session is still running.
    static int listen_on(int port, int *bound)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)port);
        socklen_t len = sizeof sa;
        if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, (struct sockaddr *)&sa, &len) != 0) {
            if (fd >= 0)
                close(fd);
            return -1;
        }
        *bound = ntohs(sa.sin_port);
        return fd;
    }
    // Makes a blocking connect to the loopback port. It returns -1 if connect fails.
    static int connect_to(int port)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)port);
        if (fd >= 0 && connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    /* Waits up to 5 s for a connection on fd; -1 when none came. */
    static int accept_within(int fd)
    {
        // Used on the PASV/EPSV socket: the client must open its data connection within 5 s of the
        // 150 reply, or the STOR is recorded with no data.
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // FTP replies end in CR LF. MSG_NOSIGNAL keeps a client that has already closed from raising
    // SIGPIPE in the test process. The send result is not checked.
    static void say(int c, const std::string &line)
    {
        std::string s = line + "\r\n";
        send(c, s.data(), s.size(), MSG_NOSIGNAL);
    }
    // Reads until the peer closes (recv returns 0), an error occurs, or 5 s pass with nothing to
    // read. A stored file therefore ends when the client closes its data socket.
    static std::string read_all(int fd)
    {
        std::string data;
        char buf[4096];
        for (;;) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1)
                break;
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r <= 0)
                break;
            data.append(buf, (size_t)r);
        }
        return data;
    }

    // Sessions run one after another on this thread: a second client stays in the listen backlog
    // until the current session returns.
    void serve()
    {
        while (!stop_) {
            struct pollfd p = {fd_.get(), POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            int c = accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            connections_++;
            session(c);
            close(c);
        }
    }

    // Each pass either handles one complete CR LF line already in buf or, when none is left, reads
    // more, so several commands arriving in one packet are answered in order. Every line is logged
    // before it is answered, so unknown verbs appear in commands() too.
    void session(int c)
    {
        say(c, "220 test peer ready");
        std::string buf;
        int passive = -1; /* listening data socket after PASV/EPSV */
        int active = -1;  /* data connection made after PORT/EPRT */
        while (!stop_) {
            // Lines split only at CR LF. A lone CR or LF stays inside the recorded line.
            size_t eol = buf.find("\r\n");
            if (eol == std::string::npos) {
                struct pollfd q = {c, POLLIN, 0};
                if (poll(&q, 1, 50) != 1)
                    continue;
                char chunk[4096];
                ssize_t r = recv(c, chunk, sizeof chunk, 0);
                if (r <= 0)
                    break;
                buf.append(chunk, (size_t)r);
                continue;
            }
            std::string line = buf.substr(0, eol);
            // Removes the line together with its two-byte terminator, keeping any following bytes
            // for the next pass.
            buf.erase(0, eol + 2);
            {
                std::lock_guard<std::mutex> g(lock_);
                commands_.push_back(line);
            }
            // The verb runs up to the first blank, or is the whole line if there is none. The
            // argument is everything after that one blank, so for "user a b  c " the argument is
            // "a b  c " with its blanks kept.
            std::string verb = line.substr(0, line.find(' '));
            std::string arg = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
            // The comparison ignores case, so the lower-case "user" and "pass" that the client's
            // quote command sends get the same answers as USER and PASS.
            if (!strcasecmp(verb.c_str(), "USER")) {
                say(c, "331 password please");
            } else if (!strcasecmp(verb.c_str(), "PASS")) {
                say(c, "230 logged in");
            } else if (!strcasecmp(verb.c_str(), "CWD")) {
                say(c, "250 directory changed");
            } else if (!strcasecmp(verb.c_str(), "PASV") || !strcasecmp(verb.c_str(), "EPSV")) {
                // A repeated PASV/EPSV replaces the earlier listening socket.
                if (passive >= 0)
                    close(passive);
                int port = 0;
                passive = listen_on(0, &port);
                // PASV gives the port as two decimal bytes. For port 40000 the reply is
                // "(127,0,0,1,156,64)", because 40000>>8 is 156 and 40000&255 is 64.
                if (!strcasecmp(verb.c_str(), "PASV"))
                    say(c, "227 Entering Passive Mode (127,0,0,1," + std::to_string(port >> 8) +
                               "," + std::to_string(port & 255) + ")");
                else
                    say(c, "229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)");
            } else if (!strcasecmp(verb.c_str(), "PORT") || !strcasecmp(verb.c_str(), "EPRT")) {
                int port = 0;
                if (!strcasecmp(verb.c_str(), "PORT")) {
                    /* h1,h2,h3,h4,p1,p2 */
                    size_t p4 = arg.rfind(',');
                    // For "127,0,0,1,156,64", p4 is the last comma and p3 the one before it.
                    // atoi("156,64") stops at the comma, giving 156*256+64 = 40000.
                    size_t p3 = arg.rfind(',', p4 - 1);
                    port = atoi(arg.c_str() + p3 + 1) * 256 + atoi(arg.c_str() + p4 + 1);
                } else {
                    /* |1|127.0.0.1|port| */
                    size_t end = arg.rfind('|');
                    size_t start = arg.rfind('|', end - 1);
                    port = atoi(arg.c_str() + start + 1);
                }
                if (active >= 0)
                    close(active);
                // The connection back is made at PORT time, before STOR arrives, so it is already
                // open when the client starts sending.
                active = connect_to(port);
                say(c, active >= 0 ? "200 PORT command successful" : "425 cannot connect");
            } else if (!strcasecmp(verb.c_str(), "STOR")) {
                say(c, "150 opening data connection");
                // A connection made by PORT/EPRT takes precedence. Otherwise the server waits on
                // the passive socket. active is cleared because this STOR consumes it and closes
                // it below, while passive stays open for further STORs.
                int data = active >= 0 ? active : accept_within(passive);
                active = -1;
                // Without a data connection, an entry with empty data is still recorded, so
                // stored().size() counts STOR commands, not successful transfers.
                std::string bytes = data >= 0 ? read_all(data) : "";
                if (data >= 0)
                    close(data);
                {
                    std::lock_guard<std::mutex> g(lock_);
                    stored_.push_back({arg, bytes});
                }
                // 226 goes out only after read_all returns, which is after the client has closed
                // the data connection.
                say(c, "226 Transfer complete.");
            } else if (!strcasecmp(verb.c_str(), "QUIT")) {
                say(c, "221 Goodbye.");
                // Leaving the loop ends the session, and serve then closes the control socket.
                break;
            } else {
                say(c, "200 OK");
            }
        }
        // Closes any data sockets left when the session ends by QUIT, by disconnect or by stop_.
        if (passive >= 0)
            close(passive);
        if (active >= 0)
            close(active);
    }

    cam::UniqueFd fd_;
    // Stays -1 when binding failed in the constructor.
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    // Guards commands_ and stored_ only. stop_ and connections_ are atomics read without it.
    std::mutex lock_;
    std::vector<std::string> commands_;
    std::vector<Stored> stored_;
    // The thread is started in the constructor body, after every other member is initialised, and
    // joined in the destructor before any member is destroyed.
    std::thread thread_;
};

} // namespace svcprobe_test
