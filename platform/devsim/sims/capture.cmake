# simscene: the command-line handle on the capture inputs' scene.
add_executable(simscene ${CMAKE_CURRENT_SOURCE_DIR}/tools/simscene.cpp)
target_link_libraries(simscene PRIVATE devsim)
