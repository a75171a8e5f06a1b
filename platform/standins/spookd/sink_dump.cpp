// Test-mode sink: what each stream sent, as text a test can read back.
//   DIR/stream-<call>.log   one line per record ("rec <hex>"), per frame
//                           ("frame ..." with every header field) and per
//                           audio block ("audio ...")
//   DIR/stream-<call>.bin   the frame or audio bytes, back to back
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <zlib.h>

#include "sink.h"

namespace
{

// Per-stream output state. The log is opened on the stream's first call, and bin stays null when
// the sink is quiet or its open fails. One seq counter numbers frame and audio lines together, so
// it gives their combined arrival order.
struct DumpStream {
    FILE *log = nullptr;
    FILE *bin = nullptr;
    unsigned long seq = 0;
};

// Streams are keyed by call, and an entry is created the first time any callback names that call.
struct DumpSink {
    std::string dir;
    int quiet = 0;
    std::map<int, DumpStream> streams;
};

// The map's operator[] adds an empty entry for a new call. While log is still null, each call
// tries the opens again. Files are opened for appending, so earlier runs' output is kept. For
// example, dir "/tmp/d" and call 101 give "/tmp/d/stream-101.log" and "/tmp/d/stream-101.bin".
DumpStream &stream_of(DumpSink *d, int call)
{
    DumpStream &s = d->streams[call];
    if (!s.log) {
        std::string base = d->dir + "/stream-" + std::to_string(call);
        s.log = fopen((base + ".log").c_str(), "a");
        if (!d->quiet)
            s.bin = fopen((base + ".bin").c_str(), "ab");
    }
    return s;
}

void dump_open(void *priv, int call)
{
    DumpStream &s = stream_of((DumpSink *)priv, call);
    if (s.log) {
        fprintf(s.log, "open\n");
        fflush(s.log);
    }
}

void dump_record(void *priv, int call, const uint8_t *rec, size_t n)
{
    DumpStream &s = stream_of((DumpSink *)priv, call);
    if (!s.log)
        return;
    /* Audio records: the header only; the data goes to the .bin file. */
    size_t show = rec[1] == 0 && rec[2] == 2 ? (size_t)SPOOK_AUDIO_HEADER_SIZE : n;
    fprintf(s.log, "rec ");
    for (size_t i = 0; i < show; i++)
        fprintf(s.log, "%02x", rec[i]);
    fprintf(s.log, "\n");
    fflush(s.log);
}

void dump_frame(void *priv, const SpookFrame *f)
{
    DumpStream &s = stream_of((DumpSink *)priv, f->call);
    if (!s.log)
        return;
    // The CRC lets a test check the frame bytes from the log alone, even in quiet mode where no
    // .bin is written.
    unsigned long crc = crc32(0L, f->data, (uInt)f->length);
    // Header fields are printed whether or not has_header is set; a test should trust them only on
    // lines with header=1.
    fprintf(s.log,
            "frame seq=%lu slot=%u offset=%u notice_length=%u header=%d sec=%u usec=%u key=%u "
            "codec=%u length=%u "
            "duration=%u crc=%08lx\n",
            s.seq++, f->slot, f->offset, f->notice_length, f->has_header, f->header.sec,
            f->header.usec, f->header.key, f->header.codec, f->header.length, f->header.duration,
            crc);
    fflush(s.log);
    if (s.bin) {
        fwrite(f->data, 1, f->length, s.bin);
        fflush(s.bin);
    }
}

void dump_audio(void *priv, int call, const uint8_t *data, size_t n)
{
    DumpStream &s = stream_of((DumpSink *)priv, call);
    if (!s.log)
        return;
    // This shares seq with frame lines, so audio and video lines number one sequence.
    fprintf(s.log, "audio seq=%lu length=%zu crc=%08lx\n", s.seq++, n, crc32(0L, data, (uInt)n));
    fflush(s.log);
    if (s.bin) {
        fwrite(data, 1, n, s.bin);
        fflush(s.bin);
    }
}

void dump_close(void *priv, int call)
{
    DumpStream &s = stream_of((DumpSink *)priv, call);
    if (s.log) {
        fprintf(s.log, "close\n");
        fflush(s.log);
    }
}

// Closes every file any stream managed to open, then frees the sink.
void dump_destroy(void *priv)
{
    DumpSink *d = (DumpSink *)priv;
    for (auto &e : d->streams) {
        if (e.second.log)
            fclose(e.second.log);
        if (e.second.bin)
            fclose(e.second.bin);
    }
    delete d;
}

const SpookSinkOps dump_ops = {
    .name = "dump",
    .stream_open = dump_open,
    .record = dump_record,
    .video_frame = dump_frame,
    .audio_frame = dump_audio,
    .stream_close = dump_close,
    .destroy = dump_destroy,
};

} // namespace

const SpookSinkOps *dump_sink_ops(void)
{
    return &dump_ops;
}

void *dump_sink_create(const char *dir, int quiet)
{
    // Nothing is opened or checked here: a bad dir shows only as streams whose log never opens,
    // and whose callbacks then write nothing.
    DumpSink *d = new DumpSink;
    d->dir = dir;
    d->quiet = quiet;
    return d;
}
