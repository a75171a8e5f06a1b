// AVI clip output through libavformat's AVI muxer (its own index and OpenDML
// handling). Packets carry explicit time stamps: a video stream counts
// frames (empty padding frames included), an audio stream counts samples,
// so the two stay on one clock whatever the muxer does with them.
//
// The file is written through our own descriptor rather than libavformat's
// file protocol, so that a file system that fills up mid-clip is seen at
// the packet where it happens: the clip then stops taking packets, and
// avi_close leaves a playable file ending at the last whole packet.
//
// One clip belongs to one thread (the control thread's recorder).
#pragma once

#include <stddef.h>
#include <sys/time.h>

typedef struct AviClip AviClip;

/* Creates (truncating) the file at path, a name under the root prefix.
 * NULL when the file cannot be opened or the muxer cannot be set up
 * ("Could not open '%s'\n" on standard error for the former). */
AviClip *avi_open(const char *path);
/* A video stream of VideoCodecType codec (2 MJPEG "MJPG", 3 H.264 "H264";
 * H.264 as Annex B) at rate / rate_base frames a second. Its number goes to
 * *stream. 0, or -1. */
int avi_add_video(AviClip *clip, int codec, int bit_rate, int rate, int rate_base, int width,
                  int height, int *stream);
/* A 16-bit signed little-endian PCM stream (codec 11). 0, or -1. */
int avi_add_audio(AviClip *clip, int codec, int bit_rate, int channels, int sample_rate,
                  int *stream);
/* 0, or -1. */
int avi_write_header(AviClip *clip);
/* One packet (length 0: an empty video frame, never a key). 0, or -1 when
 * it could not be written; after a -1 the clip takes no more packets. */
int avi_write_frame(AviClip *clip, int stream, int key, const void *data, size_t length);
/* Empty video frames (length 0, not key) for the whole intervals of 1000 /
 * fps milliseconds between from and to; none when the span is not longer
 * than one interval. The count written, or -1 when a frame could not be
 * written. */
int avi_fill_frames(AviClip *clip, int stream, int fps, const struct timeval *from,
                    const struct timeval *to);
/* Overwrites the scale and rate of the first video stream header ("vids")
 * within the first 1024 bytes of the AVI file at path (a name under the
 * root prefix; the file must hold at least 1024 bytes). 0, or -1. */
int avi_patch_rate(const char *path, unsigned scale, unsigned rate);
/* 1 when the file system filled up under the clip. */
int avi_full(const AviClip *clip);
/* Writes the trailer and frees everything; NULL is fine. 0, or -1 when the
 * file is not complete (it still ends at a whole packet when it got past its
 * header). */
int avi_close(AviClip *clip);
