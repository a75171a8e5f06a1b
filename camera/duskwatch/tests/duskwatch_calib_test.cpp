// The iris calibration's worker against lenses of the test's own: one that
// moves with its drive (the whole calibration), and scripted scenes whose
// luminance answers each drive with chosen values (the tables of the quick
// close and the hold). Also the pair adjustments, the sample text and the
// sony_its counter walk against a scripted module.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <duskwatch/duskwatch.h>

namespace
{

/* A source of samples for the worker: lum(k) answers the k-th sample taken
 * since the last drive command; the drive is the last "iris a b". */
struct Scene {
    std::vector<std::string> commands;
    std::function<int(int ad1, int ad2, int k)> lum;
    int ad1 = 0, ad2 = 0, k = 0;
    long tick = 0;
    long limit = 20000; /* samples before the source runs dry */
    std::string out;

    CalibOps ops()
    {
        CalibOps o = {};
        o.ctx = this;
        o.next = [](void *p, IrisSample *s) {
            auto *sc = (Scene *)p;
            if (sc->tick >= sc->limit)
                return -1;
            sc->tick++;
            *s = IrisSample{1000 + sc->tick / 10, (sc->tick % 10) * 100000, 0, 0};
            s->lum = sc->lum(sc->ad1, sc->ad2, sc->k++);
            return 0;
        };
        o.reset = [](void *) {};
        o.run = [](void *p, const char *cmd) {
            auto *sc = (Scene *)p;
            sc->commands.push_back(cmd);
            if (sscanf(cmd, "iris %d %d", &sc->ad1, &sc->ad2) == 2)
                sc->k = 0;
        };
        o.running = [](void *) { return 1; };
        o.sleep_ms = [](void *, long) {};
        o.now_ms = [](void *p) { return ((Scene *)p)->tick * 100; };
        o.out = nullptr;
        return o;
    }

    /* Runs a worker with its progress lines collected in out. */
    int run(int (*worker)(CalibWorker *, const CalibOps *), CalibWorker *w)
    {
        char *buf = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        CalibOps o = ops();
        o.out = f;
        calib_worker_init(w);
        int r = worker(w, &o);
        fclose(f);
        out.assign(buf, len);
        free(buf);
        return r;
    }
};

/* A DC iris lens: each sample moves the aperture by the net drive (a
 * spring pulls it shut: it stands still where ad1 = ad2 - 17). */
struct Lens {
    double aperture = 0.5;
    int lum(int ad1, int ad2)
    {
        aperture += 0.0008 * (ad2 - ad1 - 17);
        aperture = aperture < 0 ? 0 : aperture > 1 ? 1 : aperture;
        return (int)lround(320 + 5880 * aperture);
    }
};

/* A scene that is dark when closed, bright when open, falls by 100 a
 * sample on the quick close and answers the hold drive (150, 130) with
 * hold(k). Every other pair sees still light at 4600. */
Scene scripted(std::function<int(int k)> hold)
{
    Scene s;
    s.lum = [hold](int ad1, int ad2, int k) {
        if (ad1 == 255 && ad2 == 0)
            return 300;
        if (ad1 == 0 && ad2 == 255)
            return 9000;
        if (ad1 == 255 && ad2 == 130)
            return 9000 - 100 * k;
        if (ad1 == 150 && ad2 == 130)
            return hold(k);
        return 4600;
    };
    return s;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

} // namespace

TEST(IrisCalibration, PairAdjustmentsSpillIntoTheOtherDrive)
{
    struct {
        int ad1, ad2, k;
        bool open;
        int want1, want2;
    } rows[] = {
        {150, 130, 15, true, 135, 130}, {8, 240, 10, true, 5, 247},
        {5, 245, 10, true, 5, 250},     {3, 100, 10, true, 3, 110},
        {245, 100, 10, false, 250, 95}, {255, 130, 30, false, 255, 100},
        {250, 8, 10, false, 250, 5},    {100, 130, 60, false, 160, 130},
        {250, 255, 15, true, 235, 255},
    };
    for (auto &r : rows) {
        int a = r.ad1, b = r.ad2;
        if (r.open)
            calib_more_open(&a, &b, r.k);
        else
            calib_more_closed(&a, &b, r.k);
        EXPECT_EQ(a, r.want1) << r.ad1 << "," << r.ad2 << (r.open ? " open " : " closed ") << r.k;
        EXPECT_EQ(b, r.want2) << r.ad1 << "," << r.ad2 << (r.open ? " open " : " closed ") << r.k;
    }
}

TEST(IrisCalibration, GenericWorkerFindsThePairThatHoldsALens)
{
    Lens lens;
    Scene s;
    s.lum = [&](int ad1, int ad2, int) { return lens.lum(ad1, ad2); };
    static CalibWorker w;
    ASSERT_EQ(s.run(calib_generic_worker, &w), 1) << s.out;

    /* The pair found holds this lens all but still. */
    EXPECT_EQ(w.ad2, 130);
    EXPECT_LE(std::abs(w.ad2 - w.ad1 - 17), 1) << w.ad1;
    EXPECT_EQ(w.closed_lum, 320);
    EXPECT_EQ(w.open_lum, 6200);
    ASSERT_GE(s.commands.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(s.commands.begin(), s.commands.begin() + 5),
              (std::vector<std::string>{"iris 255 0", "iris 0 255", "regvisor -s ae 0",
                                        "iris 0 255", "iris 255 130"}));
    EXPECT_EQ(s.commands.back(), "iris " + std::to_string(w.ad1) + " " + std::to_string(w.ad2));
    EXPECT_NE(s.out.find("lum range = 320 to 6200\n"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("stop ...\nad1 = " + std::to_string(w.ad1) + ", ad2 = 130\n"),
              std::string::npos)
        << s.out;
    /* The closed level is printed as a run of samples with lens-clock times. */
    EXPECT_NE(s.out.find("close : iris 255 0 ...\ncalculate time = "), std::string::npos);
    EXPECT_NE(s.out.find("000: 00001000:00100000   lum="), std::string::npos) << s.out;
    /* No drive of the setter repeats the pair it holds. */
    for (size_t i = 1; i < s.commands.size(); i++) {
        if (s.commands[i] == s.commands[i - 1]) {
            EXPECT_TRUE(s.commands[i] == "iris 0 255" || s.commands[i] == "iris 255 0")
                << s.commands[i];
        }
    }
}

TEST(IrisCalibration, Ov2715WorkerFindsThePairThatHoldsALens)
{
    Lens lens;
    Scene s;
    s.lum = [&](int ad1, int ad2, int) { return lens.lum(ad1, ad2); };
    static CalibWorker w;
    ASSERT_EQ(s.run(calib_ov2715_worker, &w), 1) << s.out;
    EXPECT_LE(std::abs(w.ad2 - w.ad1 - 17), 1) << w.ad1 << " " << w.ad2;
    EXPECT_EQ(std::vector<std::string>(s.commands.begin(), s.commands.begin() + 3),
              (std::vector<std::string>{"regvisor -s ae 1", "iris 0 255", "regvisor -s ae 0"}));
    EXPECT_NE(s.out.find("quick open ..."), std::string::npos);
    EXPECT_NE(s.out.find("ad1Close="), std::string::npos) << s.out;
}

TEST(IrisCalibration, HoldTableMovesThePairByTheDifference)
{
    /* Samples 0..5 of the hold at 4600, then 4600 + d; the first judged
     * sample (6) compares with sample 1. */
    struct {
        int d;
        int ad1; /* after the first judgement; ad2 stays 130 */
        const char *message;
    } rows[] = {
        {-4001, 90, "current is closing. diff = -4001\n"},
        {-4000, 110, "current is closing. diff = -4000\n"},
        {-1001, 130, "current is closing. diff = -1001\n"},
        {-501, 140, "current is closing. diff = -501\n"},
        {-126, 148, "current is closing. diff = -126\n"},
        {-31, 149, "current is closing. diff = -31\n"},
        {30, 151, "current is opening. diff = 30\n"},
        {124, 152, "current is opening. diff = 124\n"},
        {249, 155, "current is opening. diff = 249\n"},
        {999, 170, "current is opening. diff = 999\n"},
        {1999, 190, "current is opening. diff = 1999\n"},
        {2000, 210, "diff = 2000\n"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.d);
        Scene s = scripted([d = r.d](int k) { return k <= 5 ? 4600 : 4600 + d; });
        static CalibWorker w;
        ASSERT_EQ(s.run(calib_generic_worker, &w), 1) << s.out;
        EXPECT_EQ(w.ad1, r.ad1);
        EXPECT_EQ(w.ad2, 130);
        std::string adjust =
            std::string(r.message) + "adjust ad1 = " + std::to_string(r.ad1) + ", ad2 = 130\n";
        EXPECT_NE(s.out.find(adjust), std::string::npos) << s.out;
        EXPECT_EQ(count(s.out, "adjust ad1"), 1u) << "the new pair holds the scene";
    }

    /* At -30 and 29 nothing moves; 29 is still enough to stop, -30 is not. */
    Scene still = scripted([](int k) { return k <= 5 ? 4600 : 4629; });
    static CalibWorker w;
    ASSERT_EQ(still.run(calib_generic_worker, &w), 1);
    EXPECT_EQ(w.ad1, 150);
    EXPECT_EQ(count(still.out, "adjust ad1"), 0u);

    Scene creeping = scripted([](int k) { return 4600 - 6 * k; });
    creeping.limit = 200;
    EXPECT_EQ(creeping.run(calib_generic_worker, &w), 0);
    EXPECT_EQ(count(creeping.out, "adjust ad1"), 0u) << creeping.out;
    EXPECT_EQ(count(creeping.out, "stop ..."), 0u);
}

TEST(IrisCalibration, HoldRestartsWhenTheLensRunsFullyOpenOrShut)
{
    for (int level : {350, 8950}) {
        SCOPED_TRACE(level);
        Scene s = scripted([level](int k) { return k <= 5 ? 4600 : level; });
        s.limit = 400;
        static CalibWorker w;
        s.run(calib_generic_worker, &w);
        EXPECT_NE(
            s.out.find(level < 1000 ? "full closing. restart.\n" : "full opening. restart.\n"),
            std::string::npos)
            << s.out;
        EXPECT_GE(count(s.out, "full open : iris 0 255...\n"), 2u) << "a new cycle began";
    }
}

TEST(IrisCalibration, QuickCloseTable)
{
    /* The fall after three samples of the quick close decides. */
    struct {
        int d;
        const char *then; /* what follows "diffValue = d" */
    } rows[] = {
        {-1001, "Close too fast.\nnew close value 240:130\n"},
        {-1000, "diffValue = -1000, t=300\nhold iris ... ad1=150, ad2=130\n"},
        {-51, "diffValue = -51, t=300\nhold iris ... ad1=150, ad2=130\n"},
        {-50, "Opening ....\nnew close value 255:120\n"},
        {99, "Opening ....\nnew close value 255:120\n"},
        {100, "Opening ....\nnew close value 255:100\n"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.d);
        Scene s;
        s.limit = 16; /* the levels, one full open and one quick close */
        s.lum = [d = r.d](int ad1, int ad2, int k) {
            if (ad1 == 255 && ad2 == 0)
                return 300;
            if (ad1 == 0 && ad2 == 255)
                return 9000;
            return k < 3 ? 9000 : 9000 + d;
        };
        static CalibWorker w;
        s.run(calib_generic_worker, &w);
        std::string want = "diffValue = " + std::to_string(r.d) + "\n" + r.then;
        EXPECT_NE(s.out.find(want), std::string::npos) << s.out;
        if (r.then[0] != 'd') {
            /* A new cycle with the hold drive at two thirds of the close start. */
            int cs = r.d < -1000 ? 240 : 255;
            EXPECT_EQ(w.ad1, 2 * cs / 3);
        }
    }
}

TEST(IrisCalibration, NoStableClosedLevelOrNoSamplesIsNoSuccess)
{
    Scene stuck;
    stuck.lum = [](int, int, int) { return 6000; };
    static CalibWorker w;
    EXPECT_EQ(stuck.run(calib_generic_worker, &w), 0);
    EXPECT_NE(stuck.out.find("Can't close iris ... \n"), std::string::npos);
    EXPECT_EQ(stuck.tick, 1024) << "the phase's own bound";
    EXPECT_EQ(stuck.commands, (std::vector<std::string>{"iris 255 0"}));

    Scene dry = scripted([](int) { return 4600; });
    dry.limit = 3;
    EXPECT_EQ(dry.run(calib_generic_worker, &w), 0);
    EXPECT_EQ(dry.out, "close : iris 255 0 ...\n");
}

TEST(IrisCalibration, SampleTextsFromThePipe)
{
    IrisSample s[4];
    const std::string text = "(12:500000:4321)(13:0:0)junk(1:2)(x:y:z)(14:1:-5)(15:1000000:3)";
    ASSERT_EQ(calib_parse_samples(text.data(), text.size(), s, 4), 2);
    EXPECT_EQ(s[0].sec, 12);
    EXPECT_EQ(s[0].usec, 500000);
    EXPECT_EQ(s[0].lum, 4321);
    EXPECT_EQ(s[1].sec, 13);
    EXPECT_EQ(calib_parse_samples("(1:2:3", 6, s, 4), 0) << "an unfinished text waits";
    EXPECT_EQ(calib_parse_samples("(1:2:3)(4:5:6)", 14, s, 1), 1) << "the caller's room";
}

namespace
{

struct Module {
    std::vector<int> readings; /* the iris status answered in turn; 0 after */
    size_t at = 0;
    std::vector<std::string> sent;
    long slept = 0;
};

int walk(Module &m)
{
    CounterOps ops = {};
    ops.ctx = &m;
    ops.send = [](void *p, const char *line) {
        auto *m = (Module *)p;
        if (std::string(line) != "SENSOR:iris_status:get")
            m->sent.push_back(line);
    };
    ops.sleep_ms = [](void *p, long ms) { ((Module *)p)->slept += ms; };
    ops.iris_status = [](void *p) {
        auto *m = (Module *)p;
        return m->at < m->readings.size() ? m->readings[m->at++] : 0;
    };
    ops.running = [](void *) { return 1; };
    return calib_counter_walk(&ops);
}

} // namespace

TEST(IrisCalibration, SonyItsCounterWalk)
{
    struct {
        const char *what;
        std::vector<int> readings;
        int result;
        std::vector<std::string> sent;
    } rows[] = {
        {"centred at once", {6, 6, 6, 6}, 128, {}},
        {"too low", {3, 6, 6, 6, 6}, 131, {"SENSOR:ai_cntval:set:3"}},
        {"too high", {9, 6, 6, 6, 6}, 125, {"SENSOR:ai_cntval:set:-3"}},
        {"stuck at 0", {0, 0, 0, 0}, -1, {}},
        {"a 6 breaks a row of 0", {0, 0, 0, 6, 0, 6, 6, 6, 6}, 128, {}},
        {"nonsense is asked again", {12, -1, 6, 6, 6, 6}, 128, {}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        Module m;
        m.readings = r.readings;
        EXPECT_EQ(walk(m), r.result);
        EXPECT_EQ(m.sent, r.sent);
    }

    /* 21 adjustments without a centred counter. */
    Module m;
    m.readings.assign(40, 5);
    EXPECT_EQ(walk(m), -1);
    EXPECT_EQ(m.sent.size(), 21u);
    EXPECT_EQ(m.slept, 21 * (1000 + 10000) + 1000);
}
