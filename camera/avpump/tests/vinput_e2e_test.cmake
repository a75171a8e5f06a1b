# The daemon end to end on the simulated capture inputs and encoders,
# streaming into spookd in dump mode; ffprobe and djpeg judge the streams,
# jpegpull reads a JPEG push area.
# The frame rates are judged by the spacing of the capture stamps and the
# counts the daemon reports, so a loaded machine that drops a frame fails
# nothing and the cases run beside the others. A case takes up to 40 s on
# two loaded cores; ctest's bound only guards against a hang.
cam_add_test(NAME avpump_vinput_e2e_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/vinput_e2e_test.cpp
             LIBS cambase LABELS e2e TIMEOUT 600)
add_dependencies(avpump_vinput_e2e_test avpump jpegpull spookd nvram)
