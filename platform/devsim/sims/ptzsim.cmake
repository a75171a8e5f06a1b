# ptzsim: the far end of a PTZ line on a pseudo-terminal (the heads and the
# zoom module), a program of its own. Its receivers check frames on their
# own, without the plug-ins' code.
add_executable(ptzsim ${CMAKE_CURRENT_SOURCE_DIR}/sims/ptzsim.cpp)
target_link_libraries(ptzsim PRIVATE cambase)
