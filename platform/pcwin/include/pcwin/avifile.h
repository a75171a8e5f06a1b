// AVI files written as the AVIFile library writes them: open a file, create
// streams, set each stream's format, write samples, release the streams and
// the file.
//
// The file is a RIFF AVI 1.0: a header list, a 'movi' list with one chunk per
// write ("00dc" video, "01wb" audio...) and an 'idx1' index. Streams may be
// created after samples of another stream were written, so the headers are
// written when the file is released, into room kept free at the start of the
// file (the 'movi' list begins at byte 2036, its data at 2048); a stream's
// rate may so still be changed once its samples are written.
//
// One lock per file serialises its streams' calls, so one thread may write
// while another releases. A write that fails (a full disk) leaves the file
// cut back to its last complete chunk; every later write fails, and the
// release still writes the headers, so the file plays up to that chunk.
#pragma once

#include <pcwin/mmformat.h>
#include <pcwin/win32.h>

#include <string>

namespace pcwin
{

constexpr DWORD mmioFOURCC(char a, char b, char c, char d)
{
    return static_cast<DWORD>(static_cast<uint8_t>(a)) |
           (static_cast<DWORD>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<DWORD>(static_cast<uint8_t>(c)) << 16) |
           (static_cast<DWORD>(static_cast<uint8_t>(d)) << 24);
}

constexpr DWORD streamtypeVIDEO = mmioFOURCC('v', 'i', 'd', 's');
constexpr DWORD streamtypeAUDIO = mmioFOURCC('a', 'u', 'd', 's');

constexpr UINT OF_WRITE = 0x0001;
constexpr UINT OF_CREATE = 0x1000;

constexpr DWORD AVIIF_KEYFRAME = 0x10;

constexpr HRESULT AVIERR_OK = 0;
constexpr HRESULT AVIERR_UNSUPPORTED = static_cast<HRESULT>(0x80044065);
constexpr HRESULT AVIERR_BADFORMAT = static_cast<HRESULT>(0x80044066);
constexpr HRESULT AVIERR_BADPARAM = static_cast<HRESULT>(0x8004406A);
constexpr HRESULT AVIERR_BADSIZE = static_cast<HRESULT>(0x8004406B);
constexpr HRESULT AVIERR_FILEWRITE = static_cast<HRESULT>(0x8004406E);
constexpr HRESULT AVIERR_FILEOPEN = static_cast<HRESULT>(0x8004406F);

struct AVISTREAMINFO {
    DWORD fccType = 0;
    DWORD fccHandler = 0;
    DWORD dwFlags = 0;
    DWORD dwCaps = 0;
    WORD wPriority = 0;
    WORD wLanguage = 0;
    DWORD dwScale = 0;
    DWORD dwRate = 0;
    DWORD dwStart = 0;
    DWORD dwLength = 0;
    DWORD dwInitialFrames = 0;
    DWORD dwSuggestedBufferSize = 0;
    DWORD dwQuality = 0;
    DWORD dwSampleSize = 0;
    RECT rcFrame;
    DWORD dwEditCount = 0;
    DWORD dwFormatChangeCount = 0;
};

struct AviFile;
struct AviStream;
using PAVIFILE = AviFile *;
using PAVISTREAM = AviStream *;

// Opens path (a Windows path) for writing; OF_CREATE makes it anew. Only
// writing is supported.
HRESULT AVIFileOpen(PAVIFILE *file, const std::string &path, UINT mode, void *handler);
// A new stream of the file, numbered in creation order.
HRESULT AVIFileCreateStream(PAVIFILE file, PAVISTREAM *stream, const AVISTREAMINFO *info);
// The stream's format ('strf'), once, before its first write.
HRESULT AVIStreamSetFormat(PAVISTREAM stream, LONG pos, const void *format, LONG size);
// The stream's header as it stands (its length counts what was written).
HRESULT AVIStreamInfo(PAVISTREAM stream, AVISTREAMINFO *info, LONG size);
// Changes what a stream's SetInfo changes (priority, language, scale, rate,
// start, quality and the frame rectangle) at any time before the stream is
// released; its type, handler, flags, sample size and length stay as they
// are. The headers written at the last release carry the new values, the
// file header's frame period included. size is sizeof(AVISTREAMINFO).
HRESULT AVIStreamSetInfo(PAVISTREAM stream, const AVISTREAMINFO *info, LONG size);
// Appends one chunk. A stream without a sample size counts `samples`
// samples; one with a sample size counts its bytes in samples of that size,
// whatever a write declares. start is taken as the caller's position and
// not checked.
HRESULT AVIStreamWrite(PAVISTREAM stream, LONG start, LONG samples, const void *data, LONG size,
                       DWORD flags, LONG *samplesWritten, LONG *bytesWritten);
// References: a file holds one for its opener and one for each stream; the
// headers and the index are written when the last one goes. Returns the
// references left.
DWORD AVIStreamRelease(PAVISTREAM stream);
DWORD AVIFileRelease(PAVIFILE file);

} // namespace pcwin
