# The encoder's output is judged by libavcodec's H.264 decoder.
pkg_check_modules(F264TEST_AV REQUIRED IMPORTED_TARGET libavcodec libavutil)
cam_add_test(NAME devsim_f264enc_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/f264enc_test.cpp
             LIBS devsim PkgConfig::F264TEST_AV)
