// A bounded fuzz run of the sinks: video streams of every codec, their
// frames mutated (bits flipped, bytes overwritten, cut, spliced, start codes
// and markers inserted, sizes changed mid-stream), fed through the sinks of
// a real control with its display; and AAC at two rates and channel counts,
// mutated the same way, under configs that are right, wrong or broken. It
// passes when nothing crashes and the sanitizers stay quiet; it is not part
// of the default test run.
//
//   VIDORA_FUZZ_SECONDS (default 30; give a few minutes for a real run)
//   bounds it; VIDORA_FUZZ_SEED
//   repeats one.
#include <vidora_test/test_streams.h>

#include <vidora/decoder_sink.h>
#include <vidora/vexor_ctrl.h>

#include <cam_test/root.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

using namespace pcwin;
using namespace vidora;

namespace
{

void Mutate(std::vector<uint8_t> &d, std::mt19937 &rng, const std::vector<uint8_t> &other)
{
    auto pick = [&](size_t n) {
        return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng) : 0;
    };
    const int edits = 1 + static_cast<int>(pick(8));
    for (int i = 0; i < edits; i++) {
        switch (pick(7)) {
        case 0: // flip a bit
            if (!d.empty())
                d[pick(d.size())] ^= static_cast<uint8_t>(1u << pick(8));
            break;
        case 1: // overwrite a run
            for (size_t n = pick(16), p = pick(d.size()); n-- && p < d.size(); p++)
                d[p] = static_cast<uint8_t>(rng());
            break;
        case 2: // cut
            d.resize(pick(d.size() + 1));
            break;
        case 3: // splice in a piece of another frame
            if (!other.empty()) {
                size_t from = pick(other.size()), n = pick(other.size() - from + 1);
                d.insert(d.begin() + static_cast<long>(pick(d.size() + 1)),
                         other.begin() + static_cast<long>(from),
                         other.begin() + static_cast<long>(from + n));
            }
            break;
        case 4: { // a start code or marker where none belongs
            static const std::vector<uint8_t> marks[] = {
                {0, 0, 0, 1, 0x67}, {0, 0, 0, 1, 0x68}, {0, 0, 1, 0x65}, {0, 0, 1, 0xB0},
                {0, 0, 1, 0x20},    {0xFF, 0xD8},       {0xFF, 0xD9},    {0xFF, 0xC0, 0xFF, 0xFF}};
            const auto &m = marks[pick(std::size(marks))];
            d.insert(d.begin() + static_cast<long>(pick(d.size() + 1)), m.begin(), m.end());
            break;
        }
        case 5: // duplicate a run
            if (!d.empty()) {
                size_t from = pick(d.size()), n = pick(std::min<size_t>(64, d.size() - from) + 1);
                std::vector<uint8_t> run(d.begin() + static_cast<long>(from),
                                         d.begin() + static_cast<long>(from + n));
                d.insert(d.begin() + static_cast<long>(pick(d.size() + 1)), run.begin(), run.end());
            }
            break;
        default: // extreme values
            if (!d.empty())
                d[pick(d.size())] = pick(2) ? 0xFF : 0x00;
            break;
        }
    }
}

} // namespace

TEST(SinkFuzz, MutatedFramesNeverCrash)
{
    const char *secs = getenv("VIDORA_FUZZ_SECONDS");
    const char *seed_text = getenv("VIDORA_FUZZ_SEED");
    const auto budget = std::chrono::seconds(secs ? atoi(secs) : 30);
    const uint32_t seed =
        seed_text ? static_cast<uint32_t>(strtoul(seed_text, nullptr, 10)) : std::random_device{}();
    printf("fuzz seed %u\n", seed);
    std::mt19937 rng(seed);

    // Sources: two sizes of each codec, so a mutation may also change the
    // size a decoder sees in the middle of a stream.
    std::vector<vidora_test::TestStream> streams;
    for (const char *codec : {"H264", "MP4V-ES", "JPEG"})
        for (auto [w, h] : {std::pair{176, 144}, std::pair{320, 240}})
            streams.push_back(vidora_test::EncodeBars(codec, w, h, 12, 6));

    cam_test::TempRoot root;
    EnsureUserFolders();
    const auto end = std::chrono::steady_clock::now() + budget;
    std::atomic<uint64_t> frames{0};
    uint64_t runs = 0;
    while (std::chrono::steady_clock::now() < end) {
        CVexorCtrl ctrl;
        ctrl.SetControlSize(352, 288);
        PropertyBag bag;
        bag.Set("StretchToFit", rng() % 2 ? "1" : "0");
        bag.Set("Mirror", rng() % 2 ? "1" : "0");
        bag.Set("VerticalFlip", rng() % 2 ? "1" : "0");
        ctrl.LoadProperties(bag);
        ASSERT_TRUE(ctrl.CreateControlWindow(0, RECT{0, 0, 352, 288}));
        ctrl.display.viewWidth = 352;
        ctrl.display.viewHeight = 288;
        const size_t pick = rng() % 2 ? 0 : 2 * (rng() % 3);
        const vidora_test::TestStream &a = streams[pick], &b = streams[pick + 1];
        auto sink = make_decoder_sink(ctrl, a.track);
        std::atomic<bool> done{false};
        std::thread session([&] {
            for (int i = 0; i < 40 && sink->wants_frames(); i++) {
                const auto &s = rng() % 4 ? a : b;
                RtspFrame f = s.frames[rng() % s.frames.size()];
                if (rng() % 3)
                    Mutate(f.data, rng, s.frames[rng() % s.frames.size()].data);
                sink->on_frame(f);
                frames++;
            }
            done = true;
        });
        // The UI thread handles the display's messages and paints meanwhile,
        // as a page would.
        while (!done) {
            PumpPending();
            ctrl.InvalidateControl();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        session.join();
        PumpPending();
        ctrl.InvalidateControl();
        ctrl.DestroyWindow();
        PumpPending();
        runs++;
    }
    printf("fuzz: %llu frames in %llu runs\n", static_cast<unsigned long long>(frames.load()),
           static_cast<unsigned long long>(runs));
}

TEST(SinkFuzz, MutatedAacNeverCrashes)
{
    const char *secs = getenv("VIDORA_FUZZ_SECONDS");
    const char *seed_text = getenv("VIDORA_FUZZ_SEED");
    const auto budget = std::chrono::seconds(secs ? atoi(secs) : 30);
    const uint32_t seed =
        seed_text ? static_cast<uint32_t>(strtoul(seed_text, nullptr, 10)) : std::random_device{}();
    printf("fuzz seed %u\n", seed);
    std::mt19937 rng(seed);
    const vidora_test::TestStream streams[] = {vidora_test::EncodeToneAac(8000, 1, 1),
                                               vidora_test::EncodeToneAac(16000, 2, 1)};
    // A config of the other stream, none (the default), a broken one, one of
    // a sampling index no table has, and nonsense bits.
    const char *configs[] = {"1588", "1410", "", "zz", "1F88", "FFFFFFFF", "12"};

    cam_test::TempRoot root;
    const auto end = std::chrono::steady_clock::now() + budget;
    uint64_t frames = 0, runs = 0;
    while (std::chrono::steady_clock::now() < end) {
        CVexorCtrl ctrl;
        const vidora_test::TestStream &a = streams[rng() % 2], &b = streams[rng() % 2];
        RtspTrack track = a.track;
        if (rng() % 3 == 0)
            track.params["config"] = configs[rng() % std::size(configs)];
        auto sink = make_decoder_sink(ctrl, track);
        ASSERT_TRUE(sink);
        for (int i = 0; i < 60; i++) {
            const auto &s = rng() % 4 ? a : b;
            RtspFrame f = s.frames[rng() % s.frames.size()];
            if (rng() % 2)
                Mutate(f.data, rng, s.frames[rng() % s.frames.size()].data);
            sink->on_frame(f);
            frames++;
        }
        runs++;
    }
    printf("fuzz: %llu AAC frames in %llu runs\n", static_cast<unsigned long long>(frames),
           static_cast<unsigned long long>(runs));
}
