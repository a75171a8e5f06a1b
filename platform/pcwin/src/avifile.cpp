// The AVI writer: chunks go to the end of the file as they are written; the
// headers and the index are written at the last release.
#include <pcwin/avifile.h>
#include <pcwin/services.h>

#include <cambase/base.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace pcwin
{

namespace
{

// Where the 'movi' list starts; everything before it is the headers' room.
constexpr uint32_t kMoviListAt = 2036;
// The first chunk's header starts right after 'LIST', its size and 'movi' (12 bytes), at 2048.
// This is also where end begins.
constexpr uint32_t kMoviDataAt = kMoviListAt + 12;
// The avih flag is set only when Finish managed to write idx1.
constexpr uint32_t kAvihFlagHasIndex = 0x10;
// The largest file RIFF sizes can describe.
constexpr uint64_t kRiffLimit = 0xFFFFFFF0ull;

// One 16-byte idx1 entry. Its offset counts from the 'movi' fourcc at kMoviListAt + 8.
struct IndexEntry {
    uint32_t ckid, flags, offset, size;
};

// A little-endian byte builder for the headers and the index; for example, u32(56) appends 38 00
// 00 00.
class Bytes
{
  public:
    void u8(uint8_t v) { b_.push_back(v); }
    void u16(uint16_t v)
    {
        u8(static_cast<uint8_t>(v));
        u8(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v)
    {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void raw(const void *p, size_t n)
    {
        const auto *c = static_cast<const uint8_t *>(p);
        b_.insert(b_.end(), c, c + n);
    }
    // Rounds up to an even length with a zero byte, because RIFF chunks are word-aligned; 37 bytes
    // become 38.
    void pad() { b_.resize((b_.size() + 1) & ~size_t{1}, 0); }
    size_t size() const { return b_.size(); }
    // Overwrites a size placeholder once the length of the list's contents is known.
    void put32(size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            b_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    }
    std::vector<uint8_t> &vec() { return b_; }

  private:
    std::vector<uint8_t> b_;
};

// pwrite may write less than asked, so the loop runs until all bytes are out. A zero or failed
// write gives false. No file position is used.
bool write_all_at(int fd, const void *data, size_t n, off_t at)
{
    const auto *p = static_cast<const uint8_t *>(data);
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, at);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    return true;
}

// The id is the stream number's last two decimal digits, then 'wb' for audio or 'dc' for anything
// else. Stream 3 video gives "03dc" and stream 12 audio gives "12wb". AVIFileCreateStream stops at
// 100 streams.
uint32_t chunk_id(size_t stream, DWORD type)
{
    const char d0 = static_cast<char>('0' + (stream / 10) % 10);
    const char d1 = static_cast<char>('0' + stream % 10);
    if (type == streamtypeAUDIO)
        return mmioFOURCC(d0, d1, 'w', 'b');
    return mmioFOURCC(d0, d1, 'd', 'c');
}

} // namespace

// bytes sums the payloads written and maxChunk is the largest one. released is set once by
// AVIStreamRelease, after which writes and SetInfo are refused and the file reference is not
// dropped again.
struct AviStream {
    AviFile *file = nullptr;
    size_t number = 0;
    AVISTREAMINFO info;
    std::vector<uint8_t> format;
    uint64_t bytes = 0;
    uint32_t maxChunk = 0;
    bool released = false;
};

// mu guards every field of the file and of its streams. refs counts the caller's file handle plus
// one per unreleased stream. At zero the headers and index are written and the object is deleted.
struct AviFile {
    std::mutex mu;
    cam::UniqueFd fd; // open until the last release
    int refs = 1;
    uint64_t end = kMoviDataAt; // end of the last complete chunk
    bool failed = false;
    std::vector<std::unique_ptr<AviStream>> streams;
    std::vector<IndexEntry> index;

    // Bytes of the header list as it stands.
    size_t HeaderSize() const
    {
        // The size is the RIFF header (12), the hdrl LIST header (12) and avih (8+56). Each stream
        // adds a strl LIST header (12), strh (8+56), a strf header (8) and its even-padded format.
        // One stream with a 40-byte format gives 88 + 124 = 212.
        size_t n = 12 + 12 + 64;
        for (const auto &s : streams)
            n += 12 + 64 + 8 + ((s->format.size() + 1) & ~size_t{1});
        return n;
    }

    std::vector<uint8_t> Headers(bool hasIndex) const;
    void Finish();
};

std::vector<uint8_t> AviFile::Headers(bool hasIndex) const
{
    // The first video stream supplies the avih frame time, frame count and frame size. The largest
    // chunk over all streams becomes the suggested buffer size.
    const AviStream *video = nullptr;
    uint32_t maxChunk = 0;
    for (const auto &s : streams) {
        if (!video && s->info.fccType == streamtypeVIDEO)
            video = s.get();
        maxChunk = std::max(maxChunk, s->maxChunk);
    }
    // With a fixed sample size the length is bytes divided by that size; 16000 bytes at 4 bytes
    // each gives 4000. Otherwise it is the sample counts given to AVIStreamWrite.
    auto length_of = [](const AviStream &s) {
        if (s.info.dwSampleSize)
            return static_cast<uint32_t>(s.bytes / s.info.dwSampleSize);
        return s.info.dwLength;
    };

    Bytes b;
    b.raw("RIFF", 4);
    b.u32(0); // filled below
    b.raw("AVI ", 4);
    b.raw("LIST", 4);
    const size_t hdrlSizeAt = b.size();
    b.u32(0);
    b.raw("hdrl", 4);
    b.raw("avih", 4);
    b.u32(56);
    uint32_t usPerFrame = 0;
    // Microseconds per frame come from scale/rate; scale 1 and rate 25 give 40000. A zero rate
    // leaves 0.
    if (video && video->info.dwRate)
        usPerFrame =
            static_cast<uint32_t>(uint64_t{video->info.dwScale} * 1000000u / video->info.dwRate);
    b.u32(usPerFrame);
    b.u32(0); // dwMaxBytesPerSec
    b.u32(0); // dwPaddingGranularity
    b.u32(hasIndex ? kAvihFlagHasIndex : 0);
    b.u32(video ? length_of(*video) : 0);
    b.u32(0); // dwInitialFrames
    b.u32(static_cast<uint32_t>(streams.size()));
    b.u32(maxChunk);
    b.u32(video ? static_cast<uint32_t>(video->info.rcFrame.width()) : 0);
    b.u32(video ? static_cast<uint32_t>(video->info.rcFrame.height()) : 0);
    for (int i = 0; i < 4; i++)
        b.u32(0);

    for (const auto &s : streams) {
        const AVISTREAMINFO &i = s->info;
        b.raw("LIST", 4);
        const size_t strlSizeAt = b.size();
        b.u32(0);
        b.raw("strl", 4);
        b.raw("strh", 4);
        b.u32(56);
        b.u32(i.fccType);
        b.u32(i.fccHandler);
        b.u32(i.dwFlags);
        b.u16(i.wPriority);
        b.u16(i.wLanguage);
        b.u32(i.dwInitialFrames);
        b.u32(i.dwScale);
        b.u32(i.dwRate);
        b.u32(i.dwStart);
        b.u32(length_of(*s));
        // The suggested buffer size is never below the largest chunk actually written.
        b.u32(std::max(i.dwSuggestedBufferSize, s->maxChunk));
        b.u32(i.dwQuality);
        b.u32(i.dwSampleSize);
        b.u16(static_cast<uint16_t>(i.rcFrame.left));
        b.u16(static_cast<uint16_t>(i.rcFrame.top));
        b.u16(static_cast<uint16_t>(i.rcFrame.right));
        b.u16(static_cast<uint16_t>(i.rcFrame.bottom));
        b.raw("strf", 4);
        b.u32(static_cast<uint32_t>(s->format.size()));
        b.raw(s->format.data(), s->format.size());
        b.pad();
        // A LIST size counts everything after its own size field.
        b.put32(strlSizeAt, static_cast<uint32_t>(b.size() - strlSizeAt - 4));
    }
    b.put32(hdrlSizeAt, static_cast<uint32_t>(b.size() - hdrlSizeAt - 4));

    // The rest of the room is one JUNK chunk up to the 'movi' list.
    b.raw("JUNK", 4);
    // The JUNK size leaves out its own 8-byte header. The room checks in AVIFileCreateStream and
    // AVIStreamSetFormat keep the headers at least 8 bytes short of kMoviListAt, so this does not
    // underflow.
    b.u32(static_cast<uint32_t>(kMoviListAt - b.size() - 4));
    b.vec().resize(kMoviListAt, 0);
    b.raw("LIST", 4);
    // The movi LIST size runs from after its size field to the last complete chunk. With no
    // chunks, end is 2048 and the size is 2048 - 2036 - 8 = 4, just 'movi'.
    b.u32(static_cast<uint32_t>(end - kMoviListAt - 8));
    b.raw("movi", 4);
    return std::move(b.vec());
}

void AviFile::Finish()
{
    // The fd is reset at the end of Finish, so a file already finished returns here.
    if (!fd)
        return;
    // The index follows the last complete chunk; when it does not fit on
    // the disk the file goes without it (readers then scan the chunks).
    bool hasIndex = false;
    // Without an index the file ends at the last complete chunk.
    uint64_t total = end;
    if (!failed) {
        Bytes idx;
        idx.raw("idx1", 4);
        // The idx1 payload is 16 bytes per entry.
        idx.u32(static_cast<uint32_t>(index.size() * 16));
        for (const IndexEntry &e : index) {
            idx.u32(e.ckid);
            idx.u32(e.flags);
            idx.u32(e.offset);
            idx.u32(e.size);
        }
        if (end + idx.size() <= kRiffLimit &&
            write_all_at(fd.get(), idx.vec().data(), idx.size(), static_cast<off_t>(end))) {
            hasIndex = true;
            total = end + idx.size();
        }
    }
    // Cuts whatever lies past total: a partial chunk, an index that did not fit, or older bytes of
    // a file opened with OF_WRITE but without OF_CREATE.
    if (ftruncate(fd.get(), static_cast<off_t>(total)) != 0) {
        // The file keeps what it had; its sizes below still describe the
        // complete part of it.
    }
    std::vector<uint8_t> head = Headers(hasIndex);
    // The RIFF size counts everything after the first 8 bytes; Headers left it at 0.
    const uint32_t riff = static_cast<uint32_t>(total - 8);
    memcpy(head.data() + 4, &riff, 4); // little-endian host
    write_all_at(fd.get(), head.data(), head.size(), 0);
    fd.reset();
}

HRESULT AVIFileOpen(PAVIFILE *file, const std::string &path, UINT mode, void *)
{
    if (!file)
        return AVIERR_BADPARAM;
    *file = nullptr;
    // Only writing is supported; a mode without OF_WRITE or OF_CREATE fails.
    if (!(mode & OF_WRITE) && !(mode & OF_CREATE))
        return AVIERR_UNSUPPORTED;
    const std::string local = MapWindowsPath(path);
    // An empty mapped path means the Windows path has no local counterpart.
    if (local.empty())
        return AVIERR_FILEOPEN;
    // Only OF_CREATE truncates. OF_WRITE alone keeps an existing file's bytes until Finish
    // truncates it to its new length.
    const int flags = O_WRONLY | O_CLOEXEC | ((mode & OF_CREATE) ? O_CREAT | O_TRUNC : 0);
    cam::UniqueFd fd(open(local.c_str(), flags, 0644));
    if (!fd)
        return AVIERR_FILEOPEN;
    // The headers' room is taken now, so writing them at the end needs no
    // new space on the disk.
    std::vector<uint8_t> room(kMoviDataAt, 0);
    if (!write_all_at(fd.get(), room.data(), room.size(), 0))
        return AVIERR_FILEWRITE;
    // refs starts at 1 for the caller's handle, which AVIFileRelease drops.
    auto f = std::make_unique<AviFile>();
    f->fd = std::move(fd);
    *file = f.release();
    return AVIERR_OK;
}

HRESULT AVIFileCreateStream(PAVIFILE file, PAVISTREAM *stream, const AVISTREAMINFO *info)
{
    if (!file || !stream || !info)
        return AVIERR_BADPARAM;
    *stream = nullptr;
    std::lock_guard lk(file->mu);
    // Room for the stream's lists with a short format, and the JUNK header.
    if (file->streams.size() >= 100 || file->HeaderSize() + 12 + 64 + 8 + 64 + 8 > kMoviListAt)
        return AVIERR_UNSUPPORTED;
    auto s = std::make_unique<AviStream>();
    s->file = file;
    s->number = file->streams.size();
    s->info = *info;
    // dwLength is counted from the writes and starts at 0 whatever the caller passed.
    s->info.dwLength = 0;
    *stream = s.get();
    file->streams.push_back(std::move(s));
    // Each stream keeps the file open until it is released.
    file->refs++;
    return AVIERR_OK;
}

HRESULT AVIStreamSetFormat(PAVISTREAM stream, LONG, const void *format, LONG size)
{
    if (!stream || !format || size <= 0)
        return AVIERR_BADPARAM;
    AviFile *f = stream->file;
    std::lock_guard lk(f->mu);
    // A format can be set only once per stream.
    if (!stream->format.empty())
        return AVIERR_UNSUPPORTED;
    const size_t grown = f->HeaderSize() + ((static_cast<size_t>(size) + 1) & ~size_t{1});
    // The extra 8 bytes keep room for the JUNK header before the movi list.
    if (grown + 8 > kMoviListAt)
        return AVIERR_BADSIZE;
    const auto *p = static_cast<const uint8_t *>(format);
    stream->format.assign(p, p + size);
    return AVIERR_OK;
}

HRESULT AVIStreamInfo(PAVISTREAM stream, AVISTREAMINFO *info, LONG size)
{
    if (!stream || !info || size < static_cast<LONG>(sizeof(AVISTREAMINFO)))
        return AVIERR_BADPARAM;
    std::lock_guard lk(stream->file->mu);
    *info = stream->info;
    // For fixed-size samples the length is derived from the bytes written, as in the headers.
    if (stream->info.dwSampleSize)
        info->dwLength = static_cast<DWORD>(stream->bytes / stream->info.dwSampleSize);
    return AVIERR_OK;
}

HRESULT AVIStreamSetInfo(PAVISTREAM stream, const AVISTREAMINFO *info, LONG size)
{
    if (!stream || !info || size < static_cast<LONG>(sizeof(AVISTREAMINFO)))
        return AVIERR_BADPARAM;
    std::lock_guard lk(stream->file->mu);
    if (stream->released)
        return AVIERR_BADPARAM;
    // Only these fields change; type, handler, flags, sample size, buffer size and length stay as
    // they were.
    AVISTREAMINFO &to = stream->info;
    to.wPriority = info->wPriority;
    to.wLanguage = info->wLanguage;
    to.dwScale = info->dwScale;
    to.dwRate = info->dwRate;
    to.dwStart = info->dwStart;
    to.dwQuality = info->dwQuality;
    to.rcFrame = info->rcFrame;
    return AVIERR_OK;
}

HRESULT AVIStreamWrite(PAVISTREAM stream, LONG, LONG samples, const void *data, LONG size,
                       DWORD flags, LONG *samplesWritten, LONG *bytesWritten)
{
    if (samplesWritten)
        *samplesWritten = 0;
    if (bytesWritten)
        *bytesWritten = 0;
    if (!stream || size < 0 || (size > 0 && !data) || samples < 0)
        return AVIERR_BADPARAM;
    AviFile *f = stream->file;
    std::lock_guard lk(f->mu);
    if (stream->released)
        return AVIERR_BADPARAM;
    if (f->failed || !f->fd)
        return AVIERR_FILEWRITE;
    // A chunk is an 8-byte header plus the payload padded to even; size 1001 takes 1010 bytes.
    const uint64_t chunk = 8 + ((static_cast<uint64_t>(size) + 1) & ~uint64_t{1});
    // The index entry too must still fit in what RIFF sizes can say.
    if (f->end + chunk + (f->index.size() + 1) * 16 + 8 > kRiffLimit)
        return AVIERR_FILEWRITE;

    uint8_t head[8];
    const uint32_t ckid = chunk_id(stream->number, stream->info.fccType);
    const auto len = static_cast<uint32_t>(size);
    memcpy(head, &ckid, 4);
    memcpy(head + 4, &len, 4);
    uint8_t pad = 0;
    // The header, the payload and one zero pad byte; the pad part is used only when size is odd.
    iovec iov[3] = {{head, 8}, {const_cast<void *>(data), static_cast<size_t>(size)}, {&pad, 1}};
    const int parts = (size & 1) ? 3 : 2;
    size_t left = static_cast<size_t>(chunk);
    auto at = static_cast<off_t>(f->end);
    int first = 0;
    while (left > 0) {
        // pwritev may write partially, so the loop resubmits from the first unfinished part.
        ssize_t w = pwritev(f->fd.get(), iov + first, parts - first, at);
        if (w <= 0) {
            // Out of space (or any write error): the part of this chunk
            // that got out is cut off, and the file ends with the last
            // complete chunk.
            if (ftruncate(f->fd.get(), static_cast<off_t>(f->end)) != 0) {
                // The headers written at release still bound the movi list.
            }
            // Once set, every later write is refused and Finish writes no index.
            f->failed = true;
            return AVIERR_FILEWRITE;
        }
        left -= static_cast<size_t>(w);
        at += w;
        // The written bytes are consumed from the front parts. For example, with w = 10 the 8-byte
        // header is done and the payload's start moves on by 2.
        for (auto done = static_cast<size_t>(w); done > 0 && first < parts;) {
            size_t take = std::min(done, iov[first].iov_len);
            iov[first].iov_base = static_cast<uint8_t *>(iov[first].iov_base) + take;
            iov[first].iov_len -= take;
            done -= take;
            if (iov[first].iov_len == 0)
                first++;
        }
    }
    // Only AVIIF_KEYFRAME is kept from the flags. A first chunk at 2048 is recorded at offset 4
    // from the 'movi' fourcc.
    f->index.push_back(
        {ckid, flags & AVIIF_KEYFRAME, static_cast<uint32_t>(f->end - (kMoviListAt + 8)), len});
    f->end += chunk;
    stream->bytes += len;
    stream->maxChunk = std::max(stream->maxChunk, len);
    // Streams without a fixed sample size count the samples as given; fixed-size ones derive them
    // from bytes.
    if (!stream->info.dwSampleSize)
        stream->info.dwLength += static_cast<DWORD>(samples);
    if (samplesWritten)
        *samplesWritten = stream->info.dwSampleSize
                              ? static_cast<LONG>(len / stream->info.dwSampleSize)
                              : samples;
    if (bytesWritten)
        *bytesWritten = size;
    return AVIERR_OK;
}

namespace
{

// Finish runs under the lock, but the delete waits until the lock is released, because the mutex
// is part of the object. Returns the references left.
DWORD drop_reference(AviFile *f)
{
    DWORD left;
    {
        std::lock_guard lk(f->mu);
        left = static_cast<DWORD>(--f->refs);
        if (left == 0)
            f->Finish();
    }
    if (left == 0)
        delete f;
    return left;
}

} // namespace

DWORD AVIStreamRelease(PAVISTREAM stream)
{
    if (!stream)
        return 0;
    AviFile *f = stream->file;
    {
        std::lock_guard lk(f->mu);
        // A stream released a second time changes nothing. The stream object stays owned by the
        // file until the file is deleted.
        if (stream->released)
            return 0;
        stream->released = true;
    }
    drop_reference(f);
    return 0;
}

DWORD AVIFileRelease(PAVIFILE file)
{
    // A null file gives 0.
    return file ? drop_reference(file) : 0;
}

} // namespace pcwin
