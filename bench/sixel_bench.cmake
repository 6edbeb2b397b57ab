# The sixel benchmark compares with libsixel's decoder (Debian libsixel-dev) in the same binary.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QX_BENCH_SIXEL REQUIRED IMPORTED_TARGET libsixel)
target_link_libraries(qxbench PRIVATE PkgConfig::QX_BENCH_SIXEL)
