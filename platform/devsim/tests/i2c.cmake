cam_add_test(NAME i2c_sim_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/i2c_sim_test.cpp LIBS devsim)
add_dependencies(i2c_sim_test simbusctl)
