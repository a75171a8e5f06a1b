cam_add_test(NAME devsim_dsp_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/dsp_test.cpp LIBS devsim)
