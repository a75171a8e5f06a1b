// Reading the store: 1,000 distinct keys from a store of 2,000, the way a
// daemon fills its configuration cache after a flush.
#include <benchmark/benchmark.h>

#include <string>

#include "cam_test/root.h"
#include "nvram.h"

static void BM_Read1000DistinctKeys(benchmark::State &state)
{
    cam_test::TempRoot root;
    std::string defaults = root.path("/etc/bench.default");
    std::string text = "[system]\n";
    for (int i = 0; i < 2000; i++)
        text += "Bench.G" + std::to_string(i / 100) + ".F" + std::to_string(i) + "=value" +
                std::to_string(i) + "\n";
    cam_test::write_file(defaults, text);
    setenv("CAM_NVRAM_DEFAULT", defaults.c_str(), 1);
    nvram_close();
    std::vector<std::string> keys;
    for (int i = 0; i < 2000; i += 2)
        keys.push_back("Bench.G" + std::to_string(i / 100) + ".F" + std::to_string(i));
    for (auto _ : state) {
        char buf[1024];
        for (auto &k : keys)
            benchmark::DoNotOptimize(nvram_get_with_buffer(buf, sizeof buf, "", k.c_str()));
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)keys.size());
    nvram_close();
}
BENCHMARK(BM_Read1000DistinctKeys)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
