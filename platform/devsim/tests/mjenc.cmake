# The pictures are judged by libjpeg-turbo's djpeg.
cam_add_test(NAME devsim_mjenc_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/mjenc_test.cpp LIBS devsim)
