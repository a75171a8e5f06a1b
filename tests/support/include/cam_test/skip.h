// The only two reasons a test of this suite may skip: the machine gives it
// no namespace of its own (it needs root, or the kernel refuses), or it asks
// libavcodec to play a G.726 rate that libavcodec cannot. Every other way a
// test does not run is a failure: a peer that did not start, a set-up that
// failed, a tool that is missing. The test registration counts as skipped
// only a test whose output carries the mark below and fails every other
// test that reports a skip (gtest's own, for one, when SetUpTestSuite fails).
#pragma once

#include <gtest/gtest.h>

/* The mark the test registration looks for (cmake/CamHelpers.cmake). */
#define CAM_SKIP_MARK "cam-test skip: "

/* Skips the test that cannot have the namespace it needs, saying why. */
#define CAM_SKIP_WITHOUT_NAMESPACE() GTEST_SKIP() << CAM_SKIP_MARK "no namespace of its own: "

/* Skips the case of a G.726 rate that libavcodec cannot play. */
#define CAM_SKIP_RATE_LIBAVCODEC_CANNOT_PLAY()                                                     \
    GTEST_SKIP() << CAM_SKIP_MARK "a G.726 rate libavcodec cannot play: "
