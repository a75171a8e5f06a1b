// Failed logins, counted per client address: the servers that take
// passwords answer an address that keeps failing later and later, so that
// guessing is slow, while a user at another address is not slowed at all.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace cam
{

class LoginGuard
{
  public:
    // Failures an address may have before its answers wait, the wait of the
    // first one past them (doubling with each further failure, up to the
    // longest), and how long after its last failure an address starts anew.
    static constexpr int kFreeFailures = 3;
    static constexpr int64_t kFirstDelayMs = 500;
    static constexpr int64_t kLongestDelayMs = 4000;
    static constexpr int64_t kForgetMs = 60000;

    // How long an answer to addr waits now: 0 until it has failed
    // kFreeFailures times, then kFirstDelayMs doubling with each further
    // failure. A server that learns of the failure only as it answers waits
    // this long before it checks.
    int64_t wait(const std::string &addr, int64_t now);
    // A failed login from addr at now; true when it is the one that starts
    // the waits of a burst (the moment worth a log line).
    bool failed(const std::string &addr, int64_t now);
    // A good login from addr: its count starts anew.
    void succeeded(const std::string &addr);

  private:
    struct Entry {
        int count = 0;
        int64_t last = 0;
    };
    void forget_old(int64_t now); // lock held
    std::mutex lock_;
    std::map<std::string, Entry> by_addr_;
};

} // namespace cam
