# The daemon end to end on the simulated capture inputs and H.264 encoder,
# streaming into spookd in dump mode; ffprobe judges the streams.
cam_add_test(NAME avpump_vinput_e2e_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/vinput_e2e_test.cpp
             LIBS cambase LABELS e2e TIMEOUT 180)
foreach(dep avpump spookd nvram)
  if(TARGET ${dep})
    add_dependencies(avpump_vinput_e2e_test ${dep})
  endif()
endforeach()
