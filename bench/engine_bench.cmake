# The engine benchmark compares with libvterm (Debian libvterm-dev) in the same binary.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QX_BENCH_VTERM REQUIRED IMPORTED_TARGET vterm)
target_link_libraries(qxbench PRIVATE PkgConfig::QX_BENCH_VTERM)
