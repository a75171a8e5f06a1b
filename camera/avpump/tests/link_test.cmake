# The link runs against spookd in test mode, started by the shared spookd harness.
cam_add_test(NAME avpump_link_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/link_test.cpp
             LIBS avpump_core LABELS unit)
add_dependencies(avpump_link_test spookd)
# The audio thread against spookd in test mode, on the simulated /dev/dsp1;
# ffmpeg decodes what it sent.
cam_add_test(NAME avpump_audio_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/audio_test.cpp
             LIBS avpump_core LABELS unit TIMEOUT 120)
add_dependencies(avpump_audio_test spookd)
