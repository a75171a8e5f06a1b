// What the encoder simulators (/dev/fenc, /dev/mjenc, /dev/f264enc) do alike:
// their descriptor, opening the device with its "open" fault and an instance
// number, refusing a set-up or a frame record, failing a frame on the
// "frame" fault, and answering a request they do not know. Each writes its
// line to the simulator's request log; the refusals set errno and return -1
// as the driver's ioctl would.
#pragma once

#include <atomic>
#include <cstdint>

#include <devsim/devsim.h>

/* Opens device for simulator sim: path must be device itself (ENODEV
 * otherwise), and an armed "open" fault refuses it (ENODEV). Returns the new
 * instance's number, counted in instances from 1 and logged as "open enc=N",
 * or -1 with errno set. */
int encoder_sim_open(const char *sim, const char *path, const char *device,
                     std::atomic<int> &instances);

/* A set-up record refused: "set-up refused: WHAT VALUE", EINVAL. */
int encoder_sim_refuse_setup(const char *sim, const char *what, uint32_t value);

/* Record n refused: "NOUN N refused: WHAT VALUE", EINVAL; noun is the log's
 * word for one record ("frame", "picture"). */
int encoder_sim_refuse_frame(const char *sim, const char *noun, uint64_t n, const char *what,
                             long value);

/* Whether the "frame" fault fails record n: its file is looked for at most
 * once a second (devsim_fault_poll). A failure is logged as "NOUN N: fault,
 * EIO" and sets errno to EIO. */
bool encoder_sim_frame_fault(const char *sim, const char *noun, uint64_t n);

/* The answer to a request the device does not know: logged, ENOTTY. */
int encoder_sim_unknown_request(const char *sim, unsigned long request);

/* An encoder simulator's per-open block holds one pointer: its state, made
 * at open and deleted at close. */
template <typename State> State *&encoder_sim_state(void *priv)
{
    return *static_cast<State **>(priv);
}

/* Opens device (encoder_sim_open) and makes the state, whose id is the
 * instance number. State is each simulator's own type, so each counts its
 * instances apart. */
template <typename State>
int encoder_sim_open_state(void *priv, const char *sim, const char *path, const char *device)
{
    static std::atomic<int> instances{0};
    int id = encoder_sim_open(sim, path, device, instances);
    if (id < 0)
        return -1;
    auto *s = new State;
    s->id = id;
    encoder_sim_state<State>(priv) = s;
    return 0;
}

/* The descriptor of an encoder simulator: set-up and frames through ioctl. */
constexpr DevSimOps encoder_sim_ops(const char *name, const char *device,
                                    int (*open)(void *, const char *, int),
                                    int (*ioctl)(void *, unsigned long, void *),
                                    void (*close)(void *))
{
    return DevSimOps{
        .name = name,
        .prefix = device,
        .priv_size = sizeof(void *),
        .open = open,
        .ioctl = ioctl,
        .mmap = nullptr,
        .munmap = nullptr,
        .read = nullptr,
        .write = nullptr,
        .close = close,
    };
}
