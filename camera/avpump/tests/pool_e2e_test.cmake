# The daemon publishing a profile's frames to the data pool (a helper build
# sets the output no configuration sets), read by poolread in another process
# while spookd in dump mode records the same frames.
add_executable(avpump_pool_helper ${CMAKE_CURRENT_SOURCE_DIR}/tests/pool_helper.cpp)
target_link_libraries(avpump_pool_helper PRIVATE avpump_core)
cam_add_test(NAME avpump_pool_e2e_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/pool_e2e_test.cpp
             LIBS cambase LABELS e2e TIMEOUT 120)
add_dependencies(avpump_pool_e2e_test avpump_pool_helper poolread spookd nvram)
