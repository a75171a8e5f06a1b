// Wire records of the streaming-server link, shared by the media daemon and
// by the streaming server: the frame-slot header in shared memory and the
// records on /tmp/spook.sock. Every field is written and read explicitly,
// little-endian, at its offset; nothing here depends on struct packing.
//
// Socket records (every one begins with the stream's call number):
//
//   SpookRegister    daemon -> server, 12 bytes, after every video connect
//     0 call | 1 = 2 | 2 = 2 | 3 slot count | 4..7 area size | 8..11 = 0
//   SpookVideoFrame  daemon -> server, 15 bytes, one per frame
//     0 call | 1 = 0 | 2 = 0x80 | 3..6 length | 7..10 slot offset | 11..14 slot
//   SpookAudioFrame  daemon -> server, 8 bytes then n bytes of audio
//     0 call | 1 = 0 | 2 = 2 | 3..6 n | 7 = 2
//   SpookCommand     server -> daemon, 3 bytes, 7 for commands 3 and 4
//     0 call | 1 command | 2 argument | 3..6 value
//
// Frame slot (slot n at n x slot size in the profile's area):
//   0 seconds | 4 microseconds | 8 (not written) | 12 key flag | 16 codec |
//   20 frame length | 24 duration (90 kHz ticks) | 28 the encoded frame
#pragma once

#include <stddef.h>
#include <stdint.h>

#define SPOOK_SOCK_PATH "/tmp/spook.sock"

#define SPOOK_SLOT_COUNT 5
#define SPOOK_AREA_KEY 0x2000 /* + profile index */
#define SPOOK_PROFILE_COUNT 14

#define SPOOK_CALL_VIDEO 100 /* + profile index */
#define SPOOK_CALL_AUDIO 201 /* G.711 and G.726 */
#define SPOOK_CALL_AMR 202
#define SPOOK_CALL_AAC 203

enum SpookCommandCode {
    SPOOK_CMD_RUNNING = 1,
    SPOOK_CMD_RELEASE = 3,
    SPOOK_CMD_CONGESTION = 4,
    SPOOK_CMD_KEYFRAME = 5,
};

enum SpookRecordSize {
    FRAME_SLOT_HEADER_SIZE = 28,
    SPOOK_REGISTER_SIZE = 12,
    SPOOK_VIDEO_FRAME_SIZE = 15,
    SPOOK_AUDIO_HEADER_SIZE = 8,
    SPOOK_COMMAND_SIZE = 3,
    SPOOK_COMMAND_VALUE_SIZE = 7,
};

/* Audio records longer than this are refused by the server: a block of the
 * audio thread is 3200 bytes of PCM at most. */
#define SPOOK_AUDIO_MAX 65536

static inline void spook_put_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static inline uint32_t spook_get_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* ---- frame-slot header ---------------------------------------------------- */

enum FrameSlotHeaderOffset {
    FSH_SEC = 0,
    FSH_USEC = 4,
    FSH_RESERVED = 8,
    FSH_KEY = 12,
    FSH_CODEC = 16,
    FSH_LENGTH = 20,
    FSH_DURATION = 24,
};
static_assert(FSH_DURATION + 4 == FRAME_SLOT_HEADER_SIZE, "frame-slot header is 28 bytes");

typedef struct FrameSlotHeader {
    uint32_t sec;
    uint32_t usec;
    uint32_t key;      /* 1 for a key frame */
    uint32_t codec;    /* VideoCodecType 1, 2, 3 */
    uint32_t length;   /* encoded frame, bytes */
    uint32_t duration; /* 90 kHz ticks */
} FrameSlotHeader;

/* Bytes 8..11 are left as they are. */
static inline void frame_slot_header_write(uint8_t *slot, const FrameSlotHeader *h)
{
    spook_put_le32(slot + FSH_SEC, h->sec);
    spook_put_le32(slot + FSH_USEC, h->usec);
    spook_put_le32(slot + FSH_KEY, h->key);
    spook_put_le32(slot + FSH_CODEC, h->codec);
    spook_put_le32(slot + FSH_LENGTH, h->length);
    spook_put_le32(slot + FSH_DURATION, h->duration);
}

static inline void frame_slot_header_read(const uint8_t *slot, FrameSlotHeader *h)
{
    h->sec = spook_get_le32(slot + FSH_SEC);
    h->usec = spook_get_le32(slot + FSH_USEC);
    h->key = spook_get_le32(slot + FSH_KEY);
    h->codec = spook_get_le32(slot + FSH_CODEC);
    h->length = spook_get_le32(slot + FSH_LENGTH);
    h->duration = spook_get_le32(slot + FSH_DURATION);
}

/* ---- socket records ---------------------------------------------------------- */

typedef struct SpookRegister {
    uint8_t call;
    uint8_t slots;      /* SPOOK_SLOT_COUNT */
    uint32_t area_size; /* slots x slot size */
} SpookRegister;

typedef struct SpookVideoFrame {
    uint8_t call;
    uint32_t length; /* frame length, + 28 when the slot carries a header */
    uint32_t offset; /* slot x slot size */
    uint32_t slot;
} SpookVideoFrame;

typedef struct SpookAudioFrame {
    uint8_t call;
    uint32_t length; /* audio bytes that follow the 8-byte header */
} SpookAudioFrame;

typedef struct SpookCommand {
    uint8_t call;
    uint8_t command; /* SpookCommandCode */
    uint8_t arg;
    uint32_t value; /* commands 3 and 4 only */
} SpookCommand;

static inline void spook_register_encode(uint8_t out[SPOOK_REGISTER_SIZE], const SpookRegister *r)
{
    out[0] = r->call;
    out[1] = 2;
    out[2] = 2;
    out[3] = r->slots;
    spook_put_le32(out + 4, r->area_size);
    spook_put_le32(out + 8, 0);
}

static inline void spook_video_frame_encode(uint8_t out[SPOOK_VIDEO_FRAME_SIZE],
                                            const SpookVideoFrame *f)
{
    out[0] = f->call;
    out[1] = 0;
    out[2] = 0x80;
    spook_put_le32(out + 3, f->length);
    spook_put_le32(out + 7, f->offset);
    spook_put_le32(out + 11, f->slot);
}
static_assert(11 + 4 == SPOOK_VIDEO_FRAME_SIZE, "video notice is 15 bytes");

static inline void spook_audio_header_encode(uint8_t out[SPOOK_AUDIO_HEADER_SIZE],
                                             const SpookAudioFrame *a)
{
    out[0] = a->call;
    out[1] = 0;
    out[2] = 2;
    spook_put_le32(out + 3, a->length);
    out[7] = 2;
}

static inline int spook_command_has_value(int command)
{
    return command == SPOOK_CMD_RELEASE || command == SPOOK_CMD_CONGESTION;
}

/* Returns the number of bytes written (3 or 7). */
static inline size_t spook_command_encode(uint8_t out[SPOOK_COMMAND_VALUE_SIZE],
                                          const SpookCommand *c)
{
    out[0] = c->call;
    out[1] = c->command;
    out[2] = c->arg;
    if (!spook_command_has_value(c->command))
        return SPOOK_COMMAND_SIZE;
    spook_put_le32(out + 3, c->value);
    return SPOOK_COMMAND_VALUE_SIZE;
}

/* ---- telling the daemon's records apart (server side) ------------------------ */

typedef enum SpookRecordKind {
    SPOOK_REC_NEED_MORE = 0, /* not enough bytes yet to tell or to finish it */
    SPOOK_REC_REGISTER,
    SPOOK_REC_VIDEO,
    SPOOK_REC_AUDIO,
    SPOOK_REC_INVALID, /* no record of the daemon starts like this */
} SpookRecordKind;

/* Looks at the bytes at p (avail of them). On a complete record fills *size
 * with its whole length (audio: header and data) and returns its kind.
 * Checks every fixed byte; an audio length above SPOOK_AUDIO_MAX is invalid. */
static inline SpookRecordKind spook_record_kind(const uint8_t *p, size_t avail, size_t *size)
{
    if (avail < 3)
        return SPOOK_REC_NEED_MORE;
    if (p[1] == 2 && p[2] == 2) {
        if (avail < SPOOK_REGISTER_SIZE)
            return SPOOK_REC_NEED_MORE;
        if (spook_get_le32(p + 8) != 0)
            return SPOOK_REC_INVALID;
        *size = SPOOK_REGISTER_SIZE;
        return SPOOK_REC_REGISTER;
    }
    if (p[1] == 0 && p[2] == 0x80) {
        if (avail < SPOOK_VIDEO_FRAME_SIZE)
            return SPOOK_REC_NEED_MORE;
        *size = SPOOK_VIDEO_FRAME_SIZE;
        return SPOOK_REC_VIDEO;
    }
    if (p[1] == 0 && p[2] == 2) {
        if (avail < SPOOK_AUDIO_HEADER_SIZE)
            return SPOOK_REC_NEED_MORE;
        uint32_t n = spook_get_le32(p + 3);
        if (p[7] != 2 || n > SPOOK_AUDIO_MAX)
            return SPOOK_REC_INVALID;
        if (avail < SPOOK_AUDIO_HEADER_SIZE + (size_t)n)
            return SPOOK_REC_NEED_MORE;
        *size = SPOOK_AUDIO_HEADER_SIZE + (size_t)n;
        return SPOOK_REC_AUDIO;
    }
    return SPOOK_REC_INVALID;
}

static inline void spook_register_decode(const uint8_t *p, SpookRegister *r)
{
    r->call = p[0];
    r->slots = p[3];
    r->area_size = spook_get_le32(p + 4);
}

static inline void spook_video_frame_decode(const uint8_t *p, SpookVideoFrame *f)
{
    f->call = p[0];
    f->length = spook_get_le32(p + 3);
    f->offset = spook_get_le32(p + 7);
    f->slot = spook_get_le32(p + 11);
}
