# The link runs against spookd in test mode; it shares spookd's test harness.
cam_add_test(NAME avpump_link_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/link_test.cpp
             LIBS avpump_core LABELS unit)
target_include_directories(avpump_link_test PRIVATE
                           ${CMAKE_SOURCE_DIR}/platform/standins/spookd/tests)
