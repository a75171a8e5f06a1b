/*
 * Blocks SIGTERM and SIGINT so they queue as data on a close-on-exec signalfd, and ignores SIGPIPE
 * before creating it.
 */
#include <standins/stop_signals.h>

#include <csignal>
#include <cstdio>
#include <sys/signalfd.h>

cam::UniqueFd stop_signal_fd()
{
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    cam::UniqueFd fd(signalfd(-1, &mask, SFD_CLOEXEC));
    if (!fd)
        perror("signalfd");
    return fd;
}
