# The link runs against spookd in test mode; it shares spookd's test harness.
cam_add_test(NAME avpump_link_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/link_test.cpp
             LIBS avpump_core LABELS unit)
target_include_directories(avpump_link_test PRIVATE
                           ${CMAKE_SOURCE_DIR}/platform/standins/spookd/tests)
# The audio thread against spookd in test mode, on the simulated /dev/dsp1;
# ffmpeg decodes what it sent.
cam_add_test(NAME avpump_audio_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/audio_test.cpp
             LIBS avpump_core LABELS unit TIMEOUT 120)
target_include_directories(avpump_audio_test PRIVATE
                           ${CMAKE_SOURCE_DIR}/platform/standins/spookd/tests)
if(TARGET spookd)
  add_dependencies(avpump_audio_test spookd)
endif()
