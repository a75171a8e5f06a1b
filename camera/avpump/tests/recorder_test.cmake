# The recorder on a simulated clock: synthetic JPEG (TurboJPEG) and H.264
# (libavcodec's x264 wrapper) pictures with PCM go through the record queue;
# ffprobe, ffmpeg and djpeg judge the clips and snapshots.
pkg_check_modules(RECORDER_TEST_TJ REQUIRED IMPORTED_TARGET libturbojpeg)
cam_add_test(NAME avpump_recorder_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/recorder_test.cpp
             LIBS avpump_core PkgConfig::AVPUMP_AV PkgConfig::RECORDER_TEST_TJ TIMEOUT 300)
