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
// weighed by how much of it is still inside), past the free ones, make
// every answer wait.
int64_t LoginGuard::total_wait(int64_t now)
{
    roll(now);
    int64_t into = std::clamp<int64_t>(now - window_start_, 0, kWindowMs);
    int64_t recent = in_window_ + in_previous_ * (kWindowMs - into) / kWindowMs;
    if (recent <= kFreeFailuresInTotal)
        return 0;
    int shift = 0;
    while (shift < 8 && recent >= (int64_t)kFreeFailuresInTotal << (shift + 1))
        shift++;
    return std::min(kFirstDelayMs << shift, kLongestDelayMs);
}

int64_t LoginGuard::wait(const std::string &addr, int64_t now)
{
    std::lock_guard<std::mutex> g(lock_);
    int64_t own = 0;
    auto it = by_addr_.find(addr);
    if (it != by_addr_.end() && now - it->second->last <= kForgetMs &&
        it->second->count >= kFreeFailures) {
        int shift = std::min(it->second->count - kFreeFailures, 8);
        own = std::min(kFirstDelayMs << shift, kLongestDelayMs);
    }
    return std::max(own, total_wait(now));
}

bool LoginGuard::note_failure_starts_waits(const std::string &addr, int64_t now)
{
    std::lock_guard<std::mutex> g(lock_);
    roll(now);
    in_window_++;
    // addresses quiet for long, and past the bound the oldest, are let go
    while (!order_.empty() &&
           (now - order_.front().last > kForgetMs || by_addr_.size() >= kMaxAddresses)) {
        if (order_.front().addr == addr && now - order_.front().last <= kForgetMs)
            break; // the one failing now stays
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
    e.count++;
    e.last = now;
    return e.count == kFreeFailures + 1;
}

void LoginGuard::succeeded(const std::string &addr)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = by_addr_.find(addr);
    if (it == by_addr_.end())
        return;
    order_.erase(it->second);
    by_addr_.erase(it);
}

size_t LoginGuard::size()
{
    std::lock_guard<std::mutex> g(lock_);
    return by_addr_.size();
}

} // namespace cam
