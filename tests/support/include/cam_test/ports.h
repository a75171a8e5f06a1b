// Ports for the servers the tests start, never the same for two tests that
// run at once. A port the kernel picks (bind to port 0) is free the moment
// it is picked and may be another's by the time a server binds it: another
// test's server given the same, or any connection's source port, which the
// kernel takes from the same range without asking anyone. So the ports come
// from below that range, and each is claimed by a lock on a file of its own
// that the claiming process holds until it ends; a port something outside
// the scheme holds is passed over.
//
// The runner may move the range: CAM_TEST_PORT_BASE (default 20000) and
// CAM_TEST_PORT_COUNT (default 8000, cut to end below the source ports), the
// lock files in CAM_TEST_PORT_DIR (default /tmp/cam-test-ports).
// pc/vidora/tests/xvfb_lib.sh claims ports for its scripts the same way.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cambase/base.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace cam_test
{

namespace ports_detail
{

/* The whole of $name as a decimal number, else fallback. */
inline long env_number(const char *name, long fallback)
{
    const char *v = getenv(name);
    long long n;
    return v && cam_parse_int(v, LONG_MIN, LONG_MAX, 10, &n) == 0 ? (long)n : fallback;
}

/* The first of the kernel's source ports (32768 when it cannot be read). */
inline long first_source_port()
{
    long lo = 32768, hi = 0;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%ld %ld", &lo, &hi) != 2)
            lo = 32768;
        fclose(f);
    }
    return lo;
}

/* Whether a server may bind the port on every address right now (without
 * SO_REUSEADDR: not even a closing connection of the port's last user is
 * left). */
inline bool bindable(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons((uint16_t)port);
    bool ok = bind(fd, (struct sockaddr *)&sa, sizeof sa) == 0;
    close(fd);
    return ok;
}

/* One folder for the whole machine, whoever runs the tests and whatever
 * their TMPDIR: a claim that another user's run cannot see is no claim. */
inline std::string lock_dir()
{
    if (const char *d = getenv("CAM_TEST_PORT_DIR"); d && *d)
        return d;
    return "/tmp/cam-test-ports";
}

/* Locks the lock file of name: its descriptor while no other process holds
 * it (the claim lasts until it is closed, or the process ends), else -1.
 * The folder and its files are open to every user (a lock needs only a
 * descriptor to read through); the folder is sticky, as /tmp is, so that no
 * one removes another's file. */
inline int claim(const std::string &name)
{
    std::string dir = lock_dir();
    if (mkdir(dir.c_str(), 01777) == 0)
        chmod(dir.c_str(), 01777); /* whatever the umask */
    else if (errno != EEXIST)
        return -1;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    std::string file = dir + "/" + name;
    int fd = open(file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0)
        fchmod(fd, 0666);
    else if (errno == EEXIST)
        fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

} // namespace ports_detail

/* A TCP port on the loopback (and every address) that no other test on this
 * machine is handed while this process lives, free when it is handed out;
 * -1 when none is left. */
inline int free_port()
{
    static std::mutex m;
    static long next = -1;
    std::lock_guard<std::mutex> g(m);
    long base = ports_detail::env_number("CAM_TEST_PORT_BASE", 20000);
    long count = ports_detail::env_number("CAM_TEST_PORT_COUNT", 8000);
    long source = ports_detail::first_source_port();
    if (base < source && base + count > source)
        count = source - base;
    if (base < 1024 || count < 1 || base + count > 65536)
        return -1;
    if (next < 0) /* processes that start together begin apart */
        next = (long)getpid() * 7919 % count;
    for (long tried = 0; tried < count; tried++) {
        int port = (int)(base + (next++ % count));
        int fd = ports_detail::claim(std::to_string(port));
        if (fd >= 0 && ports_detail::bindable(port))
            return port; /* fd stays open: the claim lasts as long as the process */
        if (fd >= 0)
            close(fd);
    }
    return -1;
}

} // namespace cam_test
