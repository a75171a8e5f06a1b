// Audio thread "Aud": capture from /dev/dsp1, PCM to the record queue and
// /tmp/audio_pipe, G.711/G.726 and AMR-NB encoding, the push area and the
// two streaming-server links.
#include <avpump/audio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/soundcard.h>
#include <syslog.h>
#include <unistd.h>

#include <avpump/ctrl.h>
#include <avpump/daemon.h>
#include <avpump/frame_queue.h>
#include <cambase/base.h>
#include <camutil/camutil.h>
#include <devsim/devsim.h>
#include <nvram/nvram.h>

namespace
{

constexpr int PUSH_AREA_MODE = 0666; /* the web server attaches it as another user */
// The one-second pause audio_reconfig takes after asking the streaming server to restart; the
// audio thread reads no audio while it sleeps.
constexpr int RECONFIG_SETTLE_MS = 1000;
/* A device that answers with errors is asked again after this long, not in
 * a tight loop. */
constexpr int READ_RETRY_MS = 10;

// Reads the little-endian word as signed, so a count above INT32_MAX in shared memory comes out
// negative and fails the range test in audio_push_append.
int32_t get_le32s(const uint8_t *p)
{
    return (int32_t)spook_get_le32(p);
}

/* ---- the device ------------------------------------------------------------------ */

void device_close(AudioData *d)
{
    // Resets fd to -1 even when nothing was open, so audio_read takes the no-device path
    // afterwards.
    if (d->fd >= 0)
        dev_close(d->fd);
    d->fd = -1;
}

/* Sets the device up as the codec driver offers it; any refusal leaves the
 * thread without a device (it still runs). */
void device_open(AudioData *d)
{
    // Every failure closes the device and returns, and the thread carries on with fd -1.
    d->fd = dev_open(AUDIO_DEVICE, O_RDONLY);
    if (d->fd < 0) {
        cam_syslog(LOG_ERR, "%s: %s", AUDIO_DEVICE, strerror(errno));
        return;
    }
    // The driver may answer with another format even when the call succeeds; that counts as a
    // refusal too.
    int v = AFMT_S16_LE;
    if (dev_ioctl(d->fd, SNDCTL_DSP_SETFMT, &v) < 0 || v != AFMT_S16_LE) {
        cam_syslog(LOG_ERR, "Unable to set the sample size %d", v);
        device_close(d);
        return;
    }
    v = 0;
    if (dev_ioctl(d->fd, SNDCTL_DSP_STEREO, &v) < 0) {
        cam_syslog(LOG_ERR, "SNDCTL_DSP_STEREO: %s", strerror(errno));
        device_close(d);
        return;
    }
    // Mono is asked for; if the driver reports stereo, channels becomes 2, but block_size is left
    // as it was.
    if (v)
        d->channels = 2;
    v = d->rate;
    if (dev_ioctl(d->fd, SNDCTL_DSP_SPEED, &v) < 0) {
        cam_syslog(LOG_ERR, "SNDCTL_DSP_SPEED: %s", strerror(errno));
        device_close(d);
        return;
    }
    // The rate the driver grants replaces the one asked for.
    d->rate = v;
    v = 0;
    // The result is only printed; reads still use d->block_size.
    dev_ioctl(d->fd, SNDCTL_DSP_GETBLKSIZE, &v);
    printf("block size %d\n", v);
    fflush(stdout);
}

/* ---- the streams ------------------------------------------------------------------- */

void g726_drop(AudioCodec *c)
{
    // With no state it just clears the pointer, so callers may drop unconditionally.
    if (c->g726) {
        g726_release(c->g726);
        free(c->g726);
    }
    c->g726 = nullptr;
}

/* A fresh G.726 state for types 5 to 8; a rate the codec refuses leaves
 * the stream without one (and so without output). */
void g726_make(AudioCodec *c)
{
    // It drops first so a type change never keeps the old state. Types with rate 0 (G.711, AMR,
    // AAC) end with g726 null, which audio_encode checks before it encodes G.726.
    g726_drop(c);
    int rate = audio_g726_rate(c->type);
    if (!rate)
        return;
    auto *st = (struct g726_state *)calloc(1, sizeof(struct g726_state));
    if (!st)
        return;
    if (g726_setup(st, rate) != 0) {
        free(st);
        return;
    }
    c->g726 = st;
}

// calloc leaves g726 and amr null; audio_init2 adds them. Either allocation failing frees what was
// taken and returns null.
AudioCodec *stream_new(int type, int enabled)
{
    auto *c = (AudioCodec *)calloc(1, sizeof(AudioCodec));
    if (!c) {
        printf("alloc memory fail(VACodec)\n");
        fflush(stdout);
        return nullptr;
    }
    c->buf = (uint8_t *)calloc(1, AUDIO_OUT_SIZE);
    if (!c->buf) {
        printf("alloc memory fail(audio output buffer)\n");
        fflush(stdout);
        free(c);
        return nullptr;
    }
    c->type = type;
    c->enabled = enabled;
    audio_stream_create(&c->out, type);
    return c;
}

// Takes the slot's address so the caller's pointer is cleared; an empty slot is accepted.
void stream_free(AudioCodec **pc)
{
    AudioCodec *c = *pc;
    if (!c)
        return;
    g726_drop(c);
    if (c->amr) {
        amr_encoder_release(c->amr);
        free(c->amr);
    }
    audio_stream_destroy(&c->out);
    free(c->buf);
    free(c);
    *pc = nullptr;
}

/* The streaming server has the stream: connected and running. */
bool server_wants(const AudioCodec *c)
{
    // All three must hold. A connected stream that is not running gets no encoding from this test.
    return c->out && c->out->sock >= 0 && c->out->running == 1;
}

// A full block resets short_len to -1. A short block prints only when its length differs from the
// last short length: with no device each pass has 0 bytes, so "audio len = 0" prints once, until a
// full block arrives.
void short_block_report(AudioData *d)
{
    if (d->bytes == d->block_size) {
        d->short_len = -1;
        return;
    }
    /* Once per episode: without a device this would be five lines a second. */
    if (d->bytes != d->short_len) {
        printf("audio len = %d\n", d->bytes);
        fflush(stdout);
    }
    d->short_len = d->bytes;
}

} // namespace

// Maps the four G.726 types to their bit rates; any other type gives 0, which g726_make reads as
// no G.726.
int audio_g726_rate(int type)
{
    switch (type) {
    case AUDIO_CODEC_G726_8K:
        return 8000;
    case AUDIO_CODEC_G726_16K:
        return 16000;
    case AUDIO_CODEC_G726_24K:
        return 24000;
    case AUDIO_CODEC_G726_32K:
        return 32000;
    default:
        return 0;
    }
}

/* ---- the push area ------------------------------------------------------------------ */

int audio_push_attach(AudioPushArea *area)
{
    // tried is set first so audio_push_send attempts this only once, even on failure.
    area->tried = 1;
    area->shmid = area->semid = -1;
    area->addr = nullptr;
    printf("audio_server_push init share memory\n");
    fflush(stdout);
    area->shmid =
        cam_shm_get(cam_ipc_key(AUDIO_PUSH_SHM_KEY), AUDIO_PUSH_SIZE, PUSH_AREA_MODE, nullptr);
    void *a = area->shmid >= 0 ? shmat(area->shmid, nullptr, 0) : (void *)-1;
    if (a == (void *)-1) {
        printf("audio buffer shmat error\n");
        fflush(stdout);
        area->shmid = -1;
        return -1;
    }
    area->addr = (uint8_t *)a;
    // READY drops to 0 before the data and count are reset and rises to 1 only after the semaphore
    // id is published, so a reader that checks READY never sees a half-set area.
    spook_put_le32(area->addr + AUDIO_PUSH_READY, 0);
    memset(area->addr + AUDIO_PUSH_DATA, 0, AUDIO_PUSH_CAPACITY);
    spook_put_le32(area->addr + AUDIO_PUSH_COUNT, 0);
    area->semid = sema_init(AUDIO_PUSH_SEM_KEY);
    // The mapping stays, but semid < 0 makes audio_push_ready return 0, so nothing is appended.
    if (area->semid < 0)
        return -1;
    spook_put_le32(area->addr + AUDIO_PUSH_SEMID, (uint32_t)area->semid);
    spook_put_le32(area->addr + AUDIO_PUSH_READY, 1);
    return 0;
}

// Returns the READY word as it stands in shared memory, or 0 when not attached; callers test it >
// 0.
int audio_push_ready(const AudioPushArea *area)
{
    if (!area->addr || area->semid < 0)
        return 0;
    return get_le32s(area->addr + AUDIO_PUSH_READY);
}

// Returns -1 when not ready, and 1 once appended. It returns 0 for a bad length, a semaphore that
// cannot be taken or a block that does not fit. This function only raises the count, so blocks are
// dropped while the shared count stays at capacity.
int audio_push_append(AudioPushArea *area, const uint8_t *data, int length)
{
    if (audio_push_ready(area) <= 0)
        return -1;
    if (length <= 0 || length > AUDIO_PUSH_CAPACITY)
        return 0;
    if (sema_p(area->semid) <= 0)
        return 0;
    uint8_t *a = area->addr;
    spook_put_le32(a + AUDIO_PUSH_TOUCH, 0);
    /* The count is in memory any local process may write: a value that
     * cannot be ours would make the copy run outside the area. */
    int32_t count = get_le32s(a + AUDIO_PUSH_COUNT);
    if (count < 0 || count > AUDIO_PUSH_CAPACITY) {
        cam_syslog(LOG_ERR, "audio push area count %d is out of range; reset", (int)count);
        count = 0;
        spook_put_le32(a + AUDIO_PUSH_COUNT, 0);
    }
    int appended = 0;
    // Written as a subtraction so count + length cannot overflow; length <= capacity keeps the
    // right side non-negative. A block that does not fit whole is dropped, not split.
    if (count <= AUDIO_PUSH_CAPACITY - length) {
        memcpy(a + AUDIO_PUSH_DATA + count, data, (size_t)length);
        spook_put_le32(a + AUDIO_PUSH_COUNT, (uint32_t)(count + length));
        appended = 1;
    }
    // Released on both the appended and the no-room path.
    sema_v(area->semid);
    return appended;
}

// Only unmaps; tried stays set, so the area is not attached again.
void audio_push_detach(AudioPushArea *area)
{
    if (area->addr)
        shmdt(area->addr);
    area->addr = nullptr;
    area->shmid = area->semid = -1;
}

/* ---- the steps -------------------------------------------------------------------- */

int audio_init(void *priv, const char *)
{
    // Fails only when memory runs out. A device that cannot be opened leaves fd -1, and audio_read
    // then paces itself.
    auto *t = (AudioThread *)priv;
    auto *d = (AudioData *)calloc(1, sizeof(AudioData));
    // The block is allocated only if d was, so free(d) on the failure path covers every case.
    uint8_t *block = d ? (uint8_t *)calloc(1, AUDIO_BLOCK_SIZE) : nullptr;
    if (!d || !block) {
        printf("alloc memory fail(AudioData)\n");
        fflush(stdout);
        free(d);
        return -1;
    }
    d->rate = AUDIO_RATE;
    d->channels = 1;
    d->block_size = AUDIO_BLOCK_SIZE;
    d->block = block;
    d->short_len = -1;
    d->fd = -1;
    device_open(d);
    t->data = d;
    return 0;
}

// Builds two streams, the configured codec and AMR 4.75, both with the configured enable. It
// snapshots audio_gen so audio_reconfig does nothing until the generation changes.
int audio_init2(void *priv, const char *)
{
    auto *t = (AudioThread *)priv;
    int enabled = 0, type = 0;
    param_get_audio(&enabled, &type);
    AudioCodec *cfg = stream_new(type, enabled);
    if (!cfg)
        return -1;
    g726_make(cfg);
    AudioCodec *amr = stream_new(AUDIO_CODEC_AMR, enabled);
    if (!amr) {
        stream_free(&cfg);
        return -1;
    }
    // stream_free releases this context along with the stream.
    amr->amr = (AMRContext *)calloc(1, sizeof(AMRContext));
    if (!amr->amr) {
        printf("alloc memory fail(AMRContext)\n");
        fflush(stdout);
        stream_free(&amr);
        stream_free(&cfg);
        return -1;
    }
    // The swap setting is copied before the encoder is set up.
    amr->amr->swap = t->swap_amr;
    amr_encoder_init(amr->amr, AMR_MODE_475); /* a failure leaves the stream silent */
    t->stream[AUDIO_STREAM_CONFIGURED] = cfg;
    t->stream[AUDIO_STREAM_AMR] = amr;
    t->push.shmid = t->push.semid = -1;
    t->audio_seen = ctrl_state.audio_gen.load();
    return 0;
}

void audio_reconfig(void *priv)
{
    auto *t = (AudioThread *)priv;
    int gen = ctrl_state.audio_gen.load();
    if (gen == t->audio_seen)
        return;
    t->audio_seen = gen;
    int enabled = 0, type = 0;
    param_get_audio(&enabled, &type);
    AudioCodec *cfg = t->stream[AUDIO_STREAM_CONFIGURED];
    // From G.711 to G726_32K, g726_make builds a 32000 state; going back to G.711 drops it.
    if (type != cfg->type) {
        cfg->type = type;
        g726_make(cfg);
        audio_stream_set_codec(cfg->out, type);
        streaming_server_restart_request();
        daemon_sleep_ms(RECONFIG_SETTLE_MS);
    } else if (enabled != cfg->enabled) {
        streaming_server_restart_request();
        daemon_sleep_ms(RECONFIG_SETTLE_MS);
    }
    // The AMR stream follows the configured enable as well.
    for (AudioCodec *c : t->stream)
        c->enabled = enabled;
}

// Fills one block and leaves d->bytes at what arrived, possibly short. It stops on a full block, a
// stop request or AUDIO_READ_LIMIT_MS after start. blocks grows on every pass, even an empty one,
// and audio_pcm_out sends it as the frame's sequence number.
void audio_read(void *priv)
{
    AudioData *d = ((AudioThread *)priv)->data;
    d->bytes = 0;
    if (d->fd < 0) {
        /* No device: one block's time per attempt, not a busy loop, and in
         * one sleep: a thread that wakes every few milliseconds costs CPU
         * for nothing. A stop is seen within the block time. */
        usleep(AUDIO_BLOCK_MS * 1000);
        // bytes stays 0, so the later steps skip this pass.
        short_block_report(d);
        d->blocks++;
        return;
    }
    int64_t start = cam_mono_ms();
    while (d->bytes < d->block_size) {
        ssize_t r = dev_read(d->fd, d->block + d->bytes, (size_t)(d->block_size - d->bytes));
        // Partial reads accumulate at offset bytes until the block is full.
        if (r > 0) {
            d->bytes += (int)r;
            continue;
        }
        // Tested before the time limit so a shutdown is not held up by retries.
        if (daemon_state.stop.load())
            break;
        // An interrupted read is retried at once; zero or failing reads wait READ_RETRY_MS.
        if (r < 0 && errno == EINTR)
            continue;
        if (cam_mono_ms() - start > AUDIO_READ_LIMIT_MS)
            break;
        usleep(READ_RETRY_MS * 1000);
    }
    short_block_report(d);
    d->blocks++;
}

void audio_pcm_out(void *priv)
{
    AudioData *d = ((AudioThread *)priv)->data;
    if (d->bytes <= 0)
        return;
    // A short block is queued and piped at its actual length.
    frame_push(&record_queue, FRAME_TYPE_PCM, 1, d->blocks, d->block, (size_t)d->bytes);
    fifo_write_data(AUDIO_PIPE, d->block, (size_t)d->bytes);
}

// Only enabled streams that have an output link get their commands handled.
void audio_link(void *priv)
{
    auto *t = (AudioThread *)priv;
    for (AudioCodec *c : t->stream)
        if (c->enabled && c->out)
            audio_commands(c->out);
}

// Lengths are cleared first so a stream skipped this pass sends nothing stale in audio_push_send.
// A stream is encoded when its server wants it, or when it is the configured non-AAC stream and
// the push area is ready.
void audio_encode(void *priv)
{
    auto *t = (AudioThread *)priv;
    AudioData *d = t->data;
    if (d->bytes <= 0)
        return;
    for (AudioCodec *c : t->stream)
        c->length = 0;
    for (AudioCodec *c : t->stream) {
        if (!c->enabled)
            continue;
        bool is_cfg = c == t->stream[AUDIO_STREAM_CONFIGURED];
        bool push_ready = audio_push_ready(&t->push) > 0;
        // Configured G.711 with the push area ready and no server gets encoded for the push area;
        // AMR with no server is skipped.
        if (!(server_wants(c) || (is_cfg && c->type != AUDIO_CODEC_AAC && push_ready)))
            continue;
        switch (c->type) {
        case AUDIO_CODEC_G711:
            c->length = ulaw_encode_block(d->block, d->bytes, c->buf);
            break;
        case AUDIO_CODEC_G726_8K:
        case AUDIO_CODEC_G726_16K:
        case AUDIO_CODEC_G726_24K:
        case AUDIO_CODEC_G726_32K:
            if (c->g726)
                c->length = g726_encode_block(c->g726, d->block, d->bytes, c->buf);
            break;
        case AUDIO_CODEC_AMR:
            if (c->amr)
                c->length = amr_encode_block(c->amr, d->block, d->bytes, c->buf, AUDIO_OUT_SIZE);
            break;
        default: /* AAC: no encoder on the camera */
            break;
        }
    }
}

// Attaches the push area on the first pass with data, appends the configured stream's encoding to
// it, then sends each enabled stream's output to its server link. It relies on audio_encode having
// set the lengths this pass.
void audio_push_send(void *priv)
{
    auto *t = (AudioThread *)priv;
    if (t->data->bytes <= 0)
        return;
    for (AudioCodec *c : t->stream) {
        bool is_cfg = c == t->stream[AUDIO_STREAM_CONFIGURED];
        if (is_cfg && c->type != AUDIO_CODEC_AAC) {
            // One attempt only: tried stays 1 after a failure.
            if (!t->push.tried)
                audio_push_attach(&t->push);
            // A positive length means audio_encode ran for this stream, which needs it enabled.
            if (c->length > 0)
                audio_push_append(&t->push, c->buf, c->length);
        }
        if (c->enabled && c->length > 0)
            audio_send(c->out, c->buf, (size_t)c->length);
    }
}

// The null test covers an audio_init that failed. The streams and push area are left to
// audio_after.
void audio_final(void *priv)
{
    auto *t = (AudioThread *)priv;
    AudioData *d = t->data;
    if (!d)
        return;
    device_close(d);
    free(d->block);
    free(d);
    t->data = nullptr;
}

void audio_after(void *priv)
{
    auto *t = (AudioThread *)priv;
    // By reference, so stream_free clears the array slots.
    for (AudioCodec *&c : t->stream)
        stream_free(&c);
    audio_push_detach(&t->push);
}

// audio_encode needs the block audio_read filled, and audio_push_send the lengths audio_encode
// set, so the steps run in this order each pass.
int audio_thread_fill(ThreadContext *tc, VAConfig *)
{
    if (!tc)
        return -1;
    auto *t = (AudioThread *)calloc(1, sizeof(AudioThread));
    if (!t)
        return -1;
    // Set before init2 so a thread stopped early still shows no semaphore.
    t->push.shmid = t->push.semid = -1;
    tc->priv = t;
    tc->init = audio_init;
    tc->init2 = audio_init2;
    tc->step1 = audio_reconfig;
    tc->step2 = audio_read;
    tc->step3 = audio_pcm_out;
    tc->step4 = audio_link;
    tc->step5 = audio_encode;
    tc->step6 = audio_push_send;
    tc->final = audio_final;
    tc->after = audio_after;
    return 0;
}
