# simbusctl: the command-line handle on the simulated I2C bus.
add_executable(simbusctl ${CMAKE_CURRENT_SOURCE_DIR}/tools/simbusctl.cpp)
target_link_libraries(simbusctl PRIVATE devsim)
