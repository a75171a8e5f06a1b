// Failed logins, counted per client address and in total: the servers that
// take passwords answer an address that keeps failing later and later, so
// that guessing from one address is slow, while a user at another address
// is not slowed at all; and when failures pour in from many addresses at
// once (one guess from each), every answer waits, so that spreading the
// guesses over addresses does not make them fast again.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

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
    // Addresses remembered at most: past them the one that failed longest
    // ago is forgotten first.
    static constexpr size_t kMaxAddresses = 4096;
    // Failures from all addresses together in kWindowMs before every answer
    // waits: kFirstDelayMs, doubling each time the failures double, up to
    // the longest.
    static constexpr int kFreeFailuresInTotal = 100;
    static constexpr int64_t kWindowMs = 10000;

    // How long an answer to addr waits now: 0 until it has failed
    // kFreeFailures times, then kFirstDelayMs doubling with each further
    // failure; at least the wait of all addresses' failures together. A
    // server that learns of the failure only as it answers waits this long
    // before it checks.
    int64_t wait(const std::string &addr, int64_t now);
    // Notes a failed login from addr at now; true when it is the one that
    // starts the waits of a burst (the moment worth a log line). Constant
    // time.
    bool note_failure_starts_waits(const std::string &addr, int64_t now);
    // A good login from addr: its count starts anew.
    void succeeded(const std::string &addr);
    // Addresses remembered now.
    size_t size();

  private:
    struct Entry {
        std::string addr;
        int count = 0;
        int64_t last = 0;
    };
    using Order = std::list<Entry>;  // oldest failure first
    int64_t total_wait(int64_t now); // lock held
    void roll(int64_t now);          // lock held
    std::mutex lock_;
    Order order_;
    std::unordered_map<std::string, Order::iterator> by_addr_;
    // failures from all addresses in the window that began at window_start_
    // and in the one before it
    int64_t window_start_ = 0;
    int in_window_ = 0, in_previous_ = 0;
};

} // namespace cam
