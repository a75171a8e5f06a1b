# lenssim: a DC iris lens in front of a scene, fed back as luminance samples
# or as the brightness of the simulated capture inputs; a program of its own.
add_executable(lenssim ${CMAKE_CURRENT_SOURCE_DIR}/sims/lenssim.cpp)
target_link_libraries(lenssim PRIVATE cambase devsim)
