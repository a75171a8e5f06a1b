// Cost of the motion analysis of one frame (copy, luminance, comparison
// inside ten windows: eight include windows, two exclude windows, some
// overlapping) beside a loop that tests every pixel against every window,
// which is what the per-pixel mask replaces. It links the analysis alone
// (avpump_motion) and no more: the chip simulators' libraries would keep
// callgrind from running the program.
//
//   motion_bench [Google Benchmark flags]          times both, 176x144 and 640x480
//   motion_bench --calls N WIDTHxHEIGHT [literal]  N analyses and nothing else, for
//       valgrind --tool=callgrind --toggle-collect=md_analyse build-rel/bin/motion_bench --calls 10
//       176x144
//     (instructions per call = Ir / N; "literal" counts the per-window loop
//     instead, with --toggle-collect='*literal_analyse*')
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <avpump/motion.h>
#include <camutil/camutil.h>

#include "bench_args.h"

namespace
{

struct Win {
    int left, top, right, bottom, exclude;
};
/* In 1/10000 of the picture. */
const Win WINDOWS[MD_WINDOW_COUNT] = {
    {0, 0, 5000, 5000, 0},         {5000, 0, 10000, 5000, 0},   {0, 5000, 5000, 10000, 0},
    {5000, 5000, 10000, 10000, 0}, {2500, 2500, 7500, 7500, 0}, {0, 0, 10000, 10000, 0},
    {1000, 1000, 3000, 9000, 0},   {6000, 2000, 9500, 4000, 0}, {4000, 4000, 6000, 6000, 1},
    {0, 9000, 10000, 10000, 1},
};

struct Input {
    VAContext *va = new VAContext();
    RawVideoContext *raw = new RawVideoContext();
    std::vector<uint8_t> frame[2];
    int n = 0;

    Input(int w, int h)
    {
        raw->width = raw->width16 = w;
        raw->height = raw->height16 = h;
        for (int f = 0; f < 2; f++) {
            frame[f].resize((size_t)w * h * 3 / 2);
            for (size_t i = 0; i < frame[f].size(); i++)
                frame[f][i] = (uint8_t)((i * 2654435761u >> (f ? 7 : 9)) & 0xFF);
        }
        va->raw = raw;
        va->width16 = w;
        va->height16 = h;
        va->md_buf[0] = (uint8_t *)calloc(1, (size_t)w * h);
        va->md_buf[1] = (uint8_t *)calloc(1, (size_t)w * h);
        for (int k = 0; k < MD_WINDOW_COUNT; k++) {
            auto *m = (MDWindow *)calloc(1, sizeof(MDWindow));
            m->index = k;
            m->left = WINDOWS[k].left;
            m->top = WINDOWS[k].top;
            m->right = WINDOWS[k].right;
            m->bottom = WINDOWS[k].bottom;
            m->exclude = WINDOWS[k].exclude;
            m->Sensitivity = 50;
            m->ObjectSize = 10;
            linklist_append(&va->md_windows, m);
        }
        md_prepare(raw, va); /* prints its ten windows */
        raw->captures = MD_WARMUP_CAPTURES;
    }
    ~Input()
    {
        md_close(va);
        linklist_free(&va->md_windows);
        free(va->md_buf[0]);
        free(va->md_buf[1]);
        delete va;
        delete raw;
    }
    int analyse()
    {
        raw->frame = frame[n++ & 1].data();
        MDResult res[MD_WINDOW_COUNT];
        int lum = 0;
        md_analyse(raw, va, res, &lum);
        return res[0].changed + lum;
    }
};

/* Every pixel against every window, in list order. */
__attribute__((noinline)) int literal_analyse(const Input &in, const uint8_t *a, const uint8_t *b,
                                              int *changed)
{
    struct R {
        int l, t, r, b, ex;
    } px[MD_WINDOW_COUNT];
    int w = in.raw->width, h = in.raw->height;
    for (int k = 0; k < MD_WINDOW_COUNT; k++)
        px[k] = {w * WINDOWS[k].left / 10000, WINDOWS[k].top * h / 10000,
                 WINDOWS[k].right * w / 10000, WINDOWS[k].bottom * h / 10000, WINDOWS[k].exclude};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int k = 0; k < MD_WINDOW_COUNT; k++) {
                const R &r = px[k];
                if (r.ex || x < r.l || x >= r.r || y < r.t || y >= r.b)
                    continue;
                bool excluded = false;
                for (int e = 0; e < MD_WINDOW_COUNT; e++)
                    if (px[e].ex && x >= px[e].l && x < px[e].r && y >= px[e].t && y < px[e].b)
                        excluded = true;
                if (excluded)
                    continue;
                size_t i = (size_t)y * w + x;
                if (std::abs(a[i] - b[i]) > MD_DIFF_THRESHOLD)
                    changed[k]++;
            }
    return changed[0];
}

void BM_md_analyse(benchmark::State &state)
{
    Input in((int)state.range(0), (int)state.range(1));
    for (auto _ : state)
        benchmark::DoNotOptimize(in.analyse());
}
BENCHMARK(BM_md_analyse)->Args({176, 144})->Args({640, 480})->Unit(benchmark::kMicrosecond);

void BM_literal_loop(benchmark::State &state)
{
    Input in((int)state.range(0), (int)state.range(1));
    for (auto _ : state) {
        int changed[MD_WINDOW_COUNT] = {};
        benchmark::DoNotOptimize(
            literal_analyse(in, in.frame[0].data(), in.frame[1].data(), changed));
    }
}
BENCHMARK(BM_literal_loop)->Args({176, 144})->Args({640, 480})->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && !strcmp(argv[1], "--calls")) {
        const long calls = bench::arg_number(argc, argv, 2, "N", 1, 1000000000, 1);
        int w = 0, h = 0;
        if (sscanf(argv[3], "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0 || w % 16 || h % 16) {
            fprintf(stderr, "usage: motion_bench --calls N WIDTHxHEIGHT [literal]\n");
            return 2;
        }
        bool literal = argc > 4 && !strcmp(argv[4], "literal");
        Input in(w, h);
        long sum = 0;
        for (long i = 0; i < calls; i++) {
            int changed[MD_WINDOW_COUNT] = {};
            sum += literal ? literal_analyse(in, in.frame[0].data(), in.frame[1].data(), changed)
                           : in.analyse();
        }
        fprintf(stderr, "%ld calls (%ld)\n", calls, sum);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
