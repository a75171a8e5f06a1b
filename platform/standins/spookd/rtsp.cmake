# spookd's RTSP side: GStreamer's RTSP server fed from the link's frames.
pkg_check_modules(SPOOKD_GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-app-1.0 gstreamer-rtsp-1.0 gio-2.0
                  gstreamer-rtsp-server-1.0)
add_library(spookrtsp STATIC spook_conf.cpp rtsp_server.cpp rtsp_requests.cpp rtsp_tunnel.cpp
                             rtsp_auth.cpp rtsp_sessions.cpp rtsp_media.cpp rtsp_feed.cpp)
target_include_directories(spookrtsp PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(spookrtsp PUBLIC PkgConfig::SPOOKD_GST cambase Threads::Threads)

if(TARGET spookd)
  target_sources(spookd PRIVATE rtsp_sink.cpp)
  target_link_libraries(spookd PRIVATE spookrtsp)
  # The media daemon starts and stops the server by the name "spook".
  add_custom_command(TARGET spookd POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E create_symlink spookd
                             ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/spook)
endif()

cam_add_test(NAME spook_conf_test SOURCES tests/spook_conf_test.cpp LIBS spookrtsp)
find_package(PkgConfig)
pkg_check_modules(SPOOKD_X264 IMPORTED_TARGET x264)
if(SPOOKD_X264_FOUND)
  # Its crowd and guessing cases take 25 s alone under the sanitizers; the
  # bound only guards against a hang.
  cam_add_test(NAME spook_rtsp_test SOURCES tests/rtsp_server_test.cpp
               LIBS spookrtsp PkgConfig::SPOOKD_X264 LABELS unit TIMEOUT 600)
  # One test runs the program itself, under a small open-file limit.
  if(TARGET spookd)
    add_dependencies(spook_rtsp_test spookd)
  endif()
endif()
