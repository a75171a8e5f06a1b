# The daemon end to end on the simulated capture inputs and encoders,
# streaming into spookd in dump mode; ffprobe and djpeg judge the streams,
# jpegpull reads a JPEG push area.
# The two-profile case checks the encoders keep their frame rates (30 and
# 15 fps, within a tenth): with other e2e tests beside it on a busy machine
# the sanitized daemon falls behind, so it runs alone.
cam_add_test(NAME avpump_vinput_e2e_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/vinput_e2e_test.cpp
             LIBS cambase LABELS e2e TIMEOUT 180
             SERIAL_CASES "VideoInputE2E.TwoH264ProfilesStreamAtTheirRatesAndFollowReconfiguration")
add_dependencies(avpump_vinput_e2e_test avpump jpegpull spookd nvram)
