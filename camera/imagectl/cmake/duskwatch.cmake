# duskwatch, the day/night, light and iris daemon. Everything but main() is
# in duskwatch_core so that the tests drive the code the daemon runs.
add_library(duskwatch_core STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/duskwatch_process.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/duskwatch_daynight.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/duskwatch_iris.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/duskwatch_calib.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/duskwatch_adjust.cpp)
target_include_directories(duskwatch_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(duskwatch_core PUBLIC eventloop nvram camutil cambase)

add_executable(duskwatch ${CMAKE_CURRENT_SOURCE_DIR}/src/duskwatch_main.cpp)
target_link_libraries(duskwatch PRIVATE duskwatch_core)

# lumfeed stands in for the media daemon's luminance samples.
add_executable(lumfeed ${CMAKE_CURRENT_SOURCE_DIR}/tools/lumfeed.cpp)
target_link_libraries(lumfeed PRIVATE camutil cambase)
