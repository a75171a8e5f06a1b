// The viewer's decoder sinks as the session thread drives them: a run of
// one track's frames, decoded and drawn into a control's display (or played
// and counted, for audio) while the UI thread handles the display's
// messages and paints, as a page would. Input: one byte choosing the codec,
// one byte of display settings (bit 0 StretchToFit, bit 1 Mirror, bit 2
// VerticalFlip), one line of the SDP's "name=value;..." format parameters,
// then frames, each a 2-byte big-endian length and its bytes. A frame's key
// flag is what the source would set.
#include <vidora/decoder_sink.h>
#include <vidora/vidora_ctrl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include "scratch_root.h"
#include "track_input.h"

using namespace pcwin;
using namespace vidora;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The control's folders and settings live in a private root; message
    // boxes are answered at once.
    fuzz::make_scratch_root("vidora_sink", {});
    SetMessageBoxHook([](HWND, const std::string &, const std::string &, UINT) { return IDOK; });
    EnsureUserFolders();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t flags = data[1];
    std::string_view rest(reinterpret_cast<const char *>(data + 2), size - 2);
    RtspTrack track;
    if (!fuzz::take_track(data[0], rest, track))
        return 0;
    std::vector<RtspFrame> frames;
    int64_t t = 0;
    while (frames.size() < 48) {
        RtspFrame f;
        if (!fuzz::take_frame(rest, f.data))
            break;
        f.media = track.media;
        f.codec = track.codec;
        f.time_us = t;
        f.key = rtsp_frame_is_key(f.codec, f.data.data(), f.data.size());
        t += track.media == RtspMedia::video ? 33333 : 64000;
        frames.push_back(std::move(f));
    }

    CVexorCtrl ctrl;
    ctrl.SetControlSize(352, 288);
    PropertyBag bag;
    bag.Set("StretchToFit", flags & 1 ? "1" : "0");
    bag.Set("Mirror", flags & 2 ? "1" : "0");
    bag.Set("VerticalFlip", flags & 4 ? "1" : "0");
    ctrl.LoadProperties(bag);
    if (!ctrl.CreateControlWindow(0, RECT{0, 0, 352, 288}))
        abort();
    ctrl.display.viewWidth = 352;
    ctrl.display.viewHeight = 288;
    std::unique_ptr<DecoderSink> sink = make_decoder_sink(ctrl, track);
    if (!sink)
        __builtin_trap(); // every codec above is one the viewer plays
    std::atomic<bool> done{false};
    std::thread session([&] {
        for (const RtspFrame &f : frames) {
            if (!sink->wants_frames())
                break;
            sink->on_frame(f);
        }
        done = true;
    });
    while (!done) {
        PumpPending();
        ctrl.InvalidateControl();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    session.join();
    sink.reset();
    PumpPending();
    ctrl.InvalidateControl();
    ctrl.DestroyWindow();
    PumpPending();
    return 0;
}
