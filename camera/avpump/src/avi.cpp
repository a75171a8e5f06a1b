// AVI clip output over libavformat's AVI muxer, written through our own
// descriptor so that a file system that fills up mid-clip leaves a clip
// that ends at its last whole packet.
#include <avpump/avi.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <syslog.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <avparam/param.h>

#include <cambase/base.h>

namespace
{

constexpr int AVI_MAX_STREAMS = 2;
constexpr int AVI_IO_BUFFER = 32768;
/* The header (with the muxer's OpenDML index reservation) ends well before
 * this; the "movi" list starts inside it. */
constexpr size_t AVI_HEADER_SCAN = 65536;

struct AviStream {
    AVRational tick;  /* what one count of next stands for */
    int64_t next;     /* time stamp of the next packet, in ticks */
    int sample_bytes; /* audio: bytes of one sample of all channels; video 0 */
};

} // namespace

struct AviClip {
    AVFormatContext *fmt = nullptr;
    AVIOContext *io = nullptr;
    AVPacket *pkt = nullptr;
    int fd = -1;
    std::string path;
    int64_t pos = 0;  /* where the byte I/O writes next */
    int64_t end = 0;  /* end of the file as the muxer sees it */
    int64_t good = 0; /* end of the last whole packet on disk */
    int full = 0;     /* the file system filled up */
    int failed = 0;   /* another write error: the file is lost */
    int header = 0;   /* the header is on disk */
    int stopped = 0;  /* no more packets */
    int nstreams = 0;
    AviStream streams[AVI_MAX_STREAMS] = {};
};

namespace
{

bool no_space(int err)
{
    return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

/* The byte I/O's writer. When the file system is full the bytes that do
 * not fit are dropped but reported written: the muxer goes on, so its later
 * patches of the header (which need no new space) still land, and the clip
 * is cut back to its last whole packet when it is closed. */
int sink_write(void *opaque, uint8_t *buf, int size)
{
    AviClip *c = (AviClip *)opaque;
    int done = 0;
    while (done < size) {
        ssize_t w = pwrite(c->fd, buf + done, (size_t)(size - done), (off_t)(c->pos + done));
        if (w > 0) {
            done += (int)w;
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w == 0 || no_space(errno)) {
            c->full = 1;
            break;
        }
        int err = errno;
        c->failed = 1;
        return AVERROR(err);
    }
    c->pos += size;
    if (c->pos > c->end)
        c->end = c->pos;
    return size;
}

int64_t sink_seek(void *opaque, int64_t offset, int whence)
{
    AviClip *c = (AviClip *)opaque;
    if (whence & AVSEEK_SIZE)
        return c->end;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += c->pos;
        break;
    case SEEK_END:
        offset += c->end;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (offset < 0)
        return AVERROR(EINVAL);
    c->pos = offset;
    return offset;
}

void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

/* After a cut the file ends at c->good: the RIFF and "movi" list sizes are
 * set to what is there, so a reader does not look past the end. */
void cut_sizes(AviClip *c)
{
    uint8_t head[AVI_HEADER_SCAN];
    ssize_t n = pread(c->fd, head, sizeof head, 0);
    if (n < 12)
        return;
    uint8_t v[4];
    put_le32(v, (uint32_t)(c->good - 8));
    ssize_t w = pwrite(c->fd, v, 4, 4);
    for (ssize_t i = 12; i + 12 <= n; i++) {
        if (memcmp(head + i, "LIST", 4) != 0 || memcmp(head + i + 8, "movi", 4) != 0)
            continue;
        put_le32(v, (uint32_t)(c->good - (i + 8)));
        w = pwrite(c->fd, v, 4, i + 4);
        break;
    }
    (void)w;
}

/* Flushes the byte I/O after a header or packet: the file now ends at a
 * whole unit, unless the flush met a full or failing file system. */
int settle(AviClip *c)
{
    avio_flush(c->io);
    if (c->full || c->failed || c->io->error < 0) {
        c->stopped = 1;
        return -1;
    }
    c->good = c->pos;
    return 0;
}

AVStream *stream_new(AviClip *c, int *stream)
{
    if (!c || !c->fmt || c->header || c->nstreams >= AVI_MAX_STREAMS)
        return nullptr;
    AVStream *st = avformat_new_stream(c->fmt, nullptr);
    if (!st) {
        printf("Could not alloc memory: AVStream\n");
        return nullptr;
    }
    if (stream)
        *stream = st->index;
    c->nstreams++;
    return st;
}

} // namespace

AviClip *avi_open(const char *path)
{
    if (!path)
        return nullptr;
    AviClip *c = new (std::nothrow) AviClip;
    if (!c) {
        printf("allloc memory fail:ffmpeg_avi_enc\n");
        return nullptr;
    }
    c->path = cam_path(path);
    c->fd = open(c->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (c->fd < 0) {
        cam_syslog(LOG_ERR, "Could not open '%s'", path);
        delete c;
        return nullptr;
    }
    uint8_t *buf = (uint8_t *)av_malloc(AVI_IO_BUFFER);
    if (buf)
        c->io = avio_alloc_context(buf, AVI_IO_BUFFER, 1, c, nullptr, sink_write, sink_seek);
    if (!c->io)
        av_free(buf);
    if (!c->io || avformat_alloc_output_context2(&c->fmt, nullptr, "avi", nullptr) < 0 ||
        !(c->pkt = av_packet_alloc())) {
        printf("allloc memory fail:ffmpeg_avi_enc\n");
        avi_close(c);
        return nullptr;
    }
    c->fmt->pb = c->io;
    return c;
}

int avi_add_video(AviClip *clip, int codec, int bit_rate, int rate, int rate_base, int width,
                  int height, int *stream)
{
    if (rate <= 0 || rate_base <= 0 || (codec != VIDEO_CODEC_MJPEG && codec != VIDEO_CODEC_H264))
        return -1;
    AVStream *st = stream_new(clip, stream);
    if (!st)
        return -1;
    AVCodecParameters *par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    if (codec == VIDEO_CODEC_MJPEG) {
        par->codec_id = AV_CODEC_ID_MJPEG;
        par->codec_tag = MKTAG('M', 'J', 'P', 'G');
    } else {
        par->codec_id = AV_CODEC_ID_H264;
        par->codec_tag = MKTAG('H', '2', '6', '4');
    }
    par->bit_rate = bit_rate;
    par->width = width;
    par->height = height;
    st->time_base = AVRational{rate_base, rate};
    st->avg_frame_rate = AVRational{rate, rate_base};
    clip->streams[st->index] = AviStream{st->time_base, 0, 0};
    return 0;
}

int avi_add_audio(AviClip *clip, int codec, int bit_rate, int channels, int sample_rate,
                  int *stream)
{
    if (codec != AUDIO_CODEC_PCM || channels <= 0 || sample_rate <= 0)
        return -1;
    AVStream *st = stream_new(clip, stream);
    if (!st)
        return -1;
    AVCodecParameters *par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_PCM_S16LE;
    par->codec_tag = 1; /* WAVE_FORMAT_PCM */
    par->bit_rate = bit_rate;
    par->sample_rate = sample_rate;
    av_channel_layout_default(&par->ch_layout, channels);
    par->bits_per_coded_sample = 16;
    par->block_align = 2 * channels;
    st->time_base = AVRational{1, sample_rate};
    clip->streams[st->index] = AviStream{st->time_base, 0, 2 * channels};
    return 0;
}

int avi_write_header(AviClip *clip)
{
    if (!clip || !clip->fmt || clip->header || clip->nstreams == 0)
        return -1;
    if (avformat_write_header(clip->fmt, nullptr) < 0) {
        clip->stopped = 1;
        return -1;
    }
    if (settle(clip) != 0)
        return -1;
    clip->header = 1;
    return 0;
}

int avi_write_frame(AviClip *clip, int stream, int key, const void *data, size_t length)
{
    if (!clip || !clip->header || clip->stopped || stream < 0 || stream >= clip->nstreams ||
        (!data && length) || length > (size_t)INT32_MAX)
        return -1;
    AviStream *s = &clip->streams[stream];
    AVStream *st = clip->fmt->streams[stream];
    int64_t ticks = 1;
    if (s->sample_bytes > 0) {
        ticks = (int64_t)(length / (size_t)s->sample_bytes);
        if (ticks == 0)
            return 0; /* no whole sample: nothing to place */
        length = (size_t)ticks * (size_t)s->sample_bytes;
    }
    AVPacket *pkt = clip->pkt;
    pkt->data = (uint8_t *)data;
    pkt->size = (int)length;
    pkt->stream_index = stream;
    pkt->pts = pkt->dts = av_rescale_q(s->next, s->tick, st->time_base);
    pkt->duration = av_rescale_q(ticks, s->tick, st->time_base);
    pkt->flags = key && length ? AV_PKT_FLAG_KEY : 0;
    int r = av_write_frame(clip->fmt, pkt);
    pkt->data = nullptr;
    pkt->size = 0;
    s->next += ticks;
    if (r < 0) {
        clip->stopped = 1;
        return -1;
    }
    return settle(clip);
}

int avi_fill_frames(AviClip *clip, int stream, int fps, const struct timeval *from,
                    const struct timeval *to)
{
    if (!clip || fps <= 0 || !from || !to)
        return 0;
    long long interval = 1000 / fps;
    long long span = ((long long)to->tv_sec - from->tv_sec) * 1000 +
                     ((long long)to->tv_usec - from->tv_usec) / 1000;
    if (interval <= 0 || span <= interval)
        return 0;
    long long n = span / interval;
    for (long long i = 0; i < n; i++)
        if (avi_write_frame(clip, stream, 0, nullptr, 0) != 0)
            return -1;
    return (int)n;
}

int avi_patch_rate(const char *path, unsigned scale, unsigned rate)
{
    constexpr size_t HEAD = 1024;
    constexpr size_t SCALE_AFTER = 16, RATE_AFTER = 20; /* bytes after "vids" */
    if (!path)
        return -1;
    int fd = open(cam_path(path).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    uint8_t head[HEAD];
    int r = -1;
    if (pread(fd, head, HEAD, 0) == (ssize_t)HEAD) {
        for (size_t at = 0; at + 4 + RATE_AFTER + 4 <= HEAD; at++) {
            if (memcmp(head + at, "vids", 4) != 0)
                continue;
            uint8_t words[8];
            put_le32(words, scale);
            put_le32(words + 4, rate);
            static_assert(RATE_AFTER == SCALE_AFTER + 4, "the two words are adjacent");
            if (pwrite(fd, words, sizeof words, (off_t)(at + 4 + SCALE_AFTER)) == sizeof words)
                r = 0;
            break;
        }
    }
    if (close(fd) < 0)
        r = -1;
    return r;
}

int avi_full(const AviClip *clip)
{
    return clip ? clip->full : 0;
}

int avi_close(AviClip *clip)
{
    if (!clip)
        return 0;
    int r = -1;
    if (clip->header) {
        /* The trailer goes on even after a cut: its idx1 lands past the end
         * and is cut away below, its header patches land in place. */
        av_write_trailer(clip->fmt);
        avio_flush(clip->io);
        if (!clip->failed && clip->io->error >= 0 && !clip->full)
            r = 0;
        else if (!clip->failed && clip->full && clip->good > 0 &&
                 ftruncate(clip->fd, (off_t)clip->good) == 0) {
            cut_sizes(clip);
            r = 0;
        }
    }
    if (clip->io) {
        av_freep(&clip->io->buffer);
        avio_context_free(&clip->io);
    }
    if (clip->fmt) {
        clip->fmt->pb = nullptr;
        avformat_free_context(clip->fmt);
    }
    av_packet_free(&clip->pkt);
    if (clip->fd >= 0 && close(clip->fd) != 0)
        r = -1;
    delete clip;
    return r;
}
