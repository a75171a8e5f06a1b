// Reading the store: 1,000 distinct keys from a store of 2,000, the way a
// daemon fills its configuration cache after a flush, beside the same reads
// through plain SQLite with one statement prepared once: the floor the
// library's own cost is measured against.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <string>
#include <vector>

#include <cambase/base.h>
#include <cam_test/root.h>
#include <nvram/nvram.h>

namespace
{

/* A private root whose store holds 2,000 keys, and the 1,000 that are read. */
class BenchStore
{
  public:
    BenchStore()
    {
        std::string defaults = root_.path("/etc/bench.default");
        std::string text = "[system]\n";
        for (int i = 0; i < 2000; i++)
            text += key(i) + "=value" + std::to_string(i) + "\n";
        cam_test::write_file(defaults, text);
        setenv("CAM_NVRAM_DEFAULT", defaults.c_str(), 1);
        nvram_close();
        for (int i = 0; i < 2000; i += 2)
            keys.push_back(key(i));
        nvram_get(keys[0].c_str()); /* seeds the store */
    }
    ~BenchStore() { nvram_close(); }
    std::string file() const { return root_.path("/var/nvram/nvram.db"); }

    std::vector<std::string> keys;

  private:
    static std::string key(int i)
    {
        return "Bench.G" + std::to_string(i / 100) + ".F" + std::to_string(i);
    }
    cam_test::TempRoot root_;
};

void BM_NvramGetWithBuffer(benchmark::State &state)
{
    BenchStore s;
    for (auto _ : state) {
        char buf[1024];
        for (auto &k : s.keys)
            benchmark::DoNotOptimize(nvram_get_with_buffer(buf, sizeof buf, "", k.c_str()));
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)s.keys.size());
}
BENCHMARK(BM_NvramGetWithBuffer)->Unit(benchmark::kMillisecond);

void BM_NvramGet(benchmark::State &state)
{
    BenchStore s;
    for (auto _ : state)
        for (auto &k : s.keys)
            benchmark::DoNotOptimize(nvram_get(k.c_str()));
    state.SetItemsProcessed(state.iterations() * (int64_t)s.keys.size());
}
BENCHMARK(BM_NvramGet)->Unit(benchmark::kMillisecond);

/* The same reads of the same file: one connection, one prepared statement,
 * the value copied out as nvram_get_with_buffer does. */
void BM_SqlitePrepared(benchmark::State &state)
{
    BenchStore s;
    sqlite3 *db = nullptr;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_open_v2(s.file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT value FROM kv WHERE key=?1", -1, &st, nullptr) !=
            SQLITE_OK) {
        state.SkipWithError("cannot open the store with SQLite");
        sqlite3_close(db);
        return;
    }
    for (auto _ : state) {
        char buf[1024];
        for (auto &k : s.keys) {
            sqlite3_bind_text(st, 1, k.c_str(), -1, SQLITE_STATIC);
            if (sqlite3_step(st) == SQLITE_ROW)
                str_copy_to(buf, sizeof buf, (const char *)sqlite3_column_text(st, 0));
            sqlite3_reset(st);
            benchmark::DoNotOptimize(buf);
        }
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)s.keys.size());
    sqlite3_finalize(st);
    sqlite3_close(db);
}
BENCHMARK(BM_SqlitePrepared)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
