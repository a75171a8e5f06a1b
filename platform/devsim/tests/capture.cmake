cam_add_test(NAME devsim_capture_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/capture_test.cpp LIBS devsim)
