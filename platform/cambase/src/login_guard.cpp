#include <cambase/login_guard.h>

#include <algorithm>

namespace cam
{

// The two windows of failures in total move on with the clock.
void LoginGuard::roll(int64_t now)
{
    if (now - window_start_ >= 2 * kWindowMs) {
        in_previous_ = in_window_ = 0;
        window_start_ = now;
    } else if (now - window_start_ >= kWindowMs) {
        in_previous_ = in_window_;
        in_window_ = 0;
        window_start_ += kWindowMs;
    }
}

// Failures in the last kWindowMs (the previous window's share of it
// weighed by how much of it is still inside) past the free ones ration the
// checks.
bool LoginGuard::rationed(int64_t now)
{
    roll(now);
    int64_t into = std::clamp<int64_t>(now - window_start_, 0, kWindowMs);
    int64_t recent = in_window_ + in_previous_ * (kWindowMs - into) / kWindowMs;
    return recent >= kFreeFailuresInTotal;
}

int64_t LoginGuard::own_wait(const std::string &addr, int64_t now, bool *on_record)
{
    auto it = by_addr_.find(addr);
    *on_record = it != by_addr_.end() && now - it->second->last <= kForgetMs;
    if (!*on_record || it->second->count < kFreeFailures)
        return 0;
    int shift = std::min(it->second->count - kFreeFailures, 8);
    return std::min(kFirstDelayMs << shift, kLongestDelayMs);
}

int64_t LoginGuard::wait(const std::string &addr, int64_t now)
{
    std::lock_guard<std::mutex> g(lock_);
    bool on_record;
    return own_wait(addr, now, &on_record);
}

LoginGuard::Turn LoginGuard::turn(const std::string &addr, int64_t now)
{
    std::lock_guard<std::mutex> g(lock_);
    bool on_record;
    Turn t;
    t.wait_ms = own_wait(addr, now, &on_record);
    auto known = known_by_addr_.find(addr);
    if (!rationed(now) || (known != known_by_addr_.end() && now - known->second->at <= kKnownMs))
        return t;
    int64_t &next = on_record ? next_turn_failed_ : next_turn_clean_;
    int64_t at = std::max(now + t.wait_ms, next);
    /* Its next request, while checks are rationed, is one of an address
     * that has asked before: a guesser that leaves before its turn (and so
     * never fails) takes the others' ration once at most. */
    remember(addr, now);
    if (at - now > (on_record ? kLongestTurnMs : kLongestCleanTurnMs)) {
        t.refused = true;
        return t;
    }
    next = at + kRationSpacingMs;
    t.wait_ms = at - now;
    return t;
}

LoginGuard::Entry &LoginGuard::remember(const std::string &addr, int64_t now)
{
    // addresses quiet for long, and past the bound the oldest, are let go
    while (!order_.empty() &&
           (now - order_.front().last > kForgetMs || by_addr_.size() >= kMaxAddresses)) {
        if (order_.front().addr == addr && now - order_.front().last <= kForgetMs)
            break; // the one at hand stays
        by_addr_.erase(order_.front().addr);
        order_.pop_front();
    }
    auto it = by_addr_.find(addr);
    if (it == by_addr_.end()) {
        order_.push_back({addr, 0, now});
        it = by_addr_.emplace(addr, std::prev(order_.end())).first;
    } else {
        order_.splice(order_.end(), order_, it->second); // now the newest
    }
    Entry &e = *it->second;
    if (now - e.last > kForgetMs)
        e.count = 0;
    e.last = now;
    return e;
}

bool LoginGuard::note_failure_starts_waits(const std::string &addr, int64_t now)
{
    std::lock_guard<std::mutex> g(lock_);
    roll(now);
    in_window_++;
    Entry &e = remember(addr, now);
    e.count++;
    return e.count == kFreeFailures + 1;
}

void LoginGuard::succeeded(const std::string &addr, int64_t now)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = by_addr_.find(addr);
    if (it != by_addr_.end()) {
        order_.erase(it->second);
        by_addr_.erase(it);
    }
    auto k = known_by_addr_.find(addr);
    if (k != known_by_addr_.end()) {
        known_.splice(known_.end(), known_, k->second); // now the newest
        k->second->at = now;
        return;
    }
    while (!known_.empty() &&
           (now - known_.front().at > kKnownMs || known_by_addr_.size() >= kMaxKnown)) {
        known_by_addr_.erase(known_.front().addr);
        known_.pop_front();
    }
    known_.push_back({addr, now});
    known_by_addr_.emplace(addr, std::prev(known_.end()));
}

size_t LoginGuard::size()
{
    std::lock_guard<std::mutex> g(lock_);
    return by_addr_.size();
}

} // namespace cam
