# The JPEG encoder simulator encodes with TurboJPEG.
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
target_link_libraries(devsim PRIVATE PkgConfig::TURBOJPEG)
