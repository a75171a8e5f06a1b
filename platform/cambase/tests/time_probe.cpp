// Sleeps 5 scaled seconds and checks that the scaled clock saw them pass
// while the real clock saw about 50 ms.
#include <chrono>
#include <cstdio>

#include <cambase/base.h>

int main()
{
    auto real0 = std::chrono::steady_clock::now();
    int64_t t0 = cam_now_ms();
    cam_sleep_ms(5000);
    int64_t scaled = cam_now_ms() - t0;
    auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - real0)
                    .count();
    printf("scaled %lld real %lld\n", (long long)scaled, (long long)real);
    return (scaled >= 5000 && real < 2000) ? 0 : 1;
}
