# The MPEG-4 encoder simulator encodes with libavcodec's mpeg4 encoder.
pkg_check_modules(FENC_AV REQUIRED IMPORTED_TARGET libavcodec libavutil)
target_link_libraries(devsim PRIVATE PkgConfig::FENC_AV)
