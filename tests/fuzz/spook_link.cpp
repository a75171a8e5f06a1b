// spookd's link: the records one of the media daemon's streams sends on its
// connection (registrations, frame notices, audio records), read in pieces
// as the socket delivers them, against frame-slot areas of a few sizes.
// Input: one byte of piece size (0: all at once), one byte n and n bytes
// put at the head of every slot of every area (the slot headers the
// notices point at), then the records.
#include "spookd.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cambase/base.h>
#include <spooklink/spooklink.h>
#include "cam_test/ipc_keys.h"
#include "scratch_root.h"

namespace
{

/* Areas of profiles 0 to 3 (profile 4 and up have none): slots of 4096
 * bytes, of 64, of one byte past the slot header, and an area larger than
 * any registration asks. */
constexpr uint32_t kAreaSize[] = {5 * 4096, 5 * 64, 5 * (FRAME_SLOT_HEADER_SIZE + 1), 65536};
constexpr int kAreas = sizeof kAreaSize / sizeof kAreaSize[0];

int shm_ids[kAreas];
uint8_t *areas[kAreas];
SpookServer *server;

struct Checks {
    std::map<int, uint32_t> registered; /* call -> area size of its last registration */
    int opened = 0, closed = 0;
};
Checks checks;

void cleanup()
{
    spook_server_destroy(server);
    for (int i = 0; i < kAreas; i++)
        if (shm_ids[i] >= 0)
            shmctl(shm_ids[i], IPC_RMID, nullptr);
}

void on_open(void *, int)
{
    checks.opened++;
}

void on_close(void *, int)
{
    checks.closed++;
}

void on_record(void *, int call, const uint8_t *rec, size_t n)
{
    if (n == SPOOK_REGISTER_SIZE && rec[1] == 2 && rec[2] == 2)
        checks.registered[call] = spook_get_le32(rec + 4);
}

/* A frame handed on lies wholly inside its slot, inside an area that is at
 * least as large as the registration said. */
void on_video(void *, const SpookFrame *f)
{
    int profile = f->call - SPOOK_CALL_VIDEO;
    auto reg = checks.registered.find(f->call);
    if (profile < 0 || profile >= kAreas || reg == checks.registered.end())
        __builtin_trap();
    uint32_t area = reg->second, slot_size = area / SPOOK_SLOT_COUNT;
    if (area > kAreaSize[profile] || f->slot >= SPOOK_SLOT_COUNT ||
        f->offset != f->slot * slot_size || f->notice_length > slot_size)
        __builtin_trap();
    size_t skip = f->has_header ? FRAME_SLOT_HEADER_SIZE : 0;
    if (skip + f->length > f->notice_length)
        __builtin_trap();
    unsigned sum = 0;
    for (size_t i = 0; i < f->length; i++)
        sum += f->data[i];
    (void)sum;
}

void on_audio(void *, int call, const uint8_t *data, size_t n)
{
    if (n > SPOOK_AUDIO_MAX ||
        (call != SPOOK_CALL_AUDIO && call != SPOOK_CALL_AMR && call != SPOOK_CALL_AAC))
        __builtin_trap();
    unsigned sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += data[i];
    (void)sum;
}

const SpookSinkOps check_sink = {"check",  on_open,  on_record, on_video,
                                 on_audio, on_close, nullptr};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const std::string &tmpl = fuzz::make_scratch_root("spook_link", {"/tmp"}, cleanup);
    /* Keys of this process only, so that parallel runs keep apart. */
    cam_test::use_private_ipc_keys();
    for (int i = 0; i < kAreas; i++) {
        shm_ids[i] = shmget(cam_ipc_key(SPOOK_AREA_KEY + i), kAreaSize[i], IPC_CREAT | 0600);
        void *a = shm_ids[i] >= 0 ? shmat(shm_ids[i], nullptr, 0) : (void *)-1;
        if (a == (void *)-1)
            abort();
        areas[i] = (uint8_t *)a;
    }
    SpookOptions opts;
    opts.socket_path = tmpl + "/tmp/spook.sock";
    server = spook_server_create(opts);
    if (!server || spook_sink_add(server, &check_sink, nullptr) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t piece = data[0];
    size_t head = data[1];
    data += 2;
    size -= 2;
    if (head > size)
        head = size;
    for (int i = 0; i < kAreas; i++) {
        uint32_t slot = kAreaSize[i] / SPOOK_SLOT_COUNT;
        for (int s = 0; s < SPOOK_SLOT_COUNT; s++)
            memcpy(areas[i] + s * slot, data, head < slot ? head : slot);
    }
    data += head;
    size -= head;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        abort();
    checks = Checks();
    spook_server_feed(server, sv[0], data, size, piece);
    close(sv[1]);
    /* Every stream the sinks were told of was closed again. */
    if (checks.opened != checks.closed)
        __builtin_trap();
    return 0;
}
