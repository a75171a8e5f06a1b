# The H.264 encoder simulator encodes with x264 itself (per-frame quantisers).
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)
target_link_libraries(devsim PRIVATE PkgConfig::X264)
