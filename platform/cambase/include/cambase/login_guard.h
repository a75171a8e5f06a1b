// Failed logins, counted per client address and in total: the servers that
// take passwords make a guess cost its guesser time before its password is
// compared. An address that keeps failing waits longer and longer before
// each of its checks, while a user at another address is not slowed at all;
// and when failures pour in from many addresses at once (one guess from
// each), the checks are rationed, so that spreading the guesses over
// addresses and connections does not make them fast again: a few a second
// in all, addresses with failures on record and the others in rations of
// their own, so that a user whose address has not failed is not queued
// behind the guessers that keep failing. An address a user logged in from
// lately is known: its checks are not rationed (its own failures still
// slow it), so a flood of one guess from each of many new addresses does
// not keep the camera's users out.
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
    // Failures an address may have before its checks wait, the wait of the
    // first one past them (doubling with each further failure, up to the
    // longest), and how long after its last failure an address starts anew.
    static constexpr int kFreeFailures = 3;
    static constexpr int64_t kFirstDelayMs = 500;
    static constexpr int64_t kLongestDelayMs = 4000;
    static constexpr int64_t kForgetMs = 60000;
    // Addresses remembered at most: past them the one that failed longest
    // ago is forgotten first.
    static constexpr size_t kMaxAddresses = 4096;
    // Failures from all addresses together within kWindowMs past which
    // checks are rationed: each of the two rations (addresses with failures
    // on record, and the others) passes one check every kRationSpacingMs,
    // and a check whose turn would come later than kLongestTurnMs from now
    // is refused without a check (the server is busy: so it answers).
    static constexpr int kFreeFailuresInTotal = 100;
    static constexpr int64_t kWindowMs = 60000;
    static constexpr int64_t kRationSpacingMs = 200;
    static constexpr int64_t kLongestTurnMs = 10000;
    // The ration of addresses without failures keeps its turns close (a
    // user there is answered within a second); past them it is busy.
    static constexpr int64_t kLongestCleanTurnMs = 800;
    // Addresses known from a good login, for this long after it, at most
    // this many (past them the one that logged in longest ago goes).
    static constexpr int64_t kKnownMs = 600000;
    static constexpr size_t kMaxKnown = 1024;

    // When a request with credentials from addr may have them compared.
    struct Turn {
        int64_t wait_ms = 0;  // from now
        bool refused = false; // never: answer it as busy, compare nothing
    };
    // The turn of a request from addr that came at now, booked: its
    // address's own wait, and while checks are rationed its place in its
    // ration after the turns booked before it (an address that asked for a
    // turn while they are rationed is on record from then on, so that one
    // that leaves before its turn comes, never failing, takes the others'
    // ration once at most). Every request that carries credentials takes
    // one, right or wrong, before they are compared.
    Turn turn(const std::string &addr, int64_t now);
    // The wait of addr's own failures alone: 0 until it has failed
    // kFreeFailures times, then kFirstDelayMs doubling with each further
    // failure. Other addresses' failures never add to it.
    int64_t wait(const std::string &addr, int64_t now);
    // Notes a failed login from addr at now; true when it is the one that
    // starts the waits of a burst (the moment worth a log line). Constant
    // time.
    bool note_failure_starts_waits(const std::string &addr, int64_t now);
    // A good login from addr at now: its count starts anew, and it is known.
    void succeeded(const std::string &addr, int64_t now);
    // Addresses remembered now.
    size_t size();

  private:
    struct Entry {
        std::string addr;
        int count = 0;
        int64_t last = 0;
    };
    using Order = std::list<Entry>;                                          // oldest failure first
    int64_t own_wait(const std::string &addr, int64_t now, bool *on_record); // lock held
    bool rationed(int64_t now);                                              // lock held
    // addr on record as of now (made the newest), within the bound
    Entry &remember(const std::string &addr, int64_t now); // lock held
    void roll(int64_t now);                                // lock held
    std::mutex lock_;
    Order order_;
    std::unordered_map<std::string, Order::iterator> by_addr_;
    // failures from all addresses in the window that began at window_start_
    // and in the one before it
    int64_t window_start_ = 0;
    int in_window_ = 0, in_previous_ = 0;
    // the next free turn of each ration: addresses with failures on record,
    // and the others
    int64_t next_turn_failed_ = 0, next_turn_clean_ = 0;
    // addresses of good logins, the one that logged in longest ago first
    struct Known {
        std::string addr;
        int64_t at = 0;
    };
    std::list<Known> known_;
    std::unordered_map<std::string, std::list<Known>::iterator> known_by_addr_;
};

} // namespace cam
