# The daemon as a program: started in a private root with stub programs,
# stopped by signals, ended by a restart, restarting the streaming server
# (spookd, run by the name spook) without reaching another camera's. A
# helper build of the daemon has workers that ask for the restart.
add_executable(avpump_restart_helper ${CMAKE_CURRENT_SOURCE_DIR}/tests/restart_helper.cpp)
target_link_libraries(avpump_restart_helper PRIVATE avpump_core)
cam_add_test(NAME avpump_daemon_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/daemon_test.cpp
             LIBS avpump_core LABELS e2e)
add_dependencies(avpump_daemon_test avpump avpump_restart_helper spookd nvram_cli)
