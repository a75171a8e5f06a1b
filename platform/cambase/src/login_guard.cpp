#include <cambase/login_guard.h>

#include <algorithm>

namespace cam
{

// The table is bounded by forgetting addresses quiet for kForgetMs; many
// addresses failing at once still keep it small enough to scan now and then.
void LoginGuard::forget_old(int64_t now)
{
    if (by_addr_.size() < 1024)
        return;
    std::erase_if(by_addr_, [&](const auto &e) { return now - e.second.last > kForgetMs; });
}

int64_t LoginGuard::wait(const std::string &addr, int64_t now)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = by_addr_.find(addr);
    if (it == by_addr_.end() || now - it->second.last > kForgetMs ||
        it->second.count < kFreeFailures)
        return 0;
    int shift = std::min(it->second.count - kFreeFailures, 8);
    return std::min(kFirstDelayMs << shift, kLongestDelayMs);
}

bool LoginGuard::failed(const std::string &addr, int64_t now)
{
    std::lock_guard<std::mutex> g(lock_);
    forget_old(now);
    Entry &e = by_addr_[addr];
    if (now - e.last > kForgetMs)
        e.count = 0;
    e.count++;
    e.last = now;
    return e.count == kFreeFailures + 1;
}

void LoginGuard::succeeded(const std::string &addr)
{
    std::lock_guard<std::mutex> g(lock_);
    by_addr_.erase(addr);
}

} // namespace cam
