// The video thread's data-pool stream: a profile with the data-pool output
// gets a stream named "v<profile index>" (200 items, a picture's worth of
// bytes) and, while a reader wants data, every encoded frame as one record:
//   0 key flag | 4 capture seconds | 8 microseconds | 12 fourcc ("XVID",
//   "MJPG", "H264") | 16 encoded-frame count | 20 the frame
// (little-endian words). Each stream has its own attachment of the pool, so
// the video threads need no lock between them.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include <avpump/vinput.h>

#define VIDEO_POOL_ITEMS 200
#define VIDEO_POOL_RECORD_HEADER 20

int video_pool_create(VACodec *c);
/* 1 when a reader wants data. */
int video_pool_wants(VACodec *c);
/* A reset asked by a reader: the state goes back to 0 and the items go. */
void video_pool_reset_check(VACodec *c);
void video_pool_add(VACodec *c, const struct timeval *when, const uint8_t *data, int length);
void video_pool_destroy(VACodec *c);
