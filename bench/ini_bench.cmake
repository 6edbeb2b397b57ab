# The ini benchmark compares with libinih (Debian libinih-dev) in the same binary.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QX_BENCH_INIH REQUIRED IMPORTED_TARGET inih)
target_link_libraries(qxbench PRIVATE PkgConfig::QX_BENCH_INIH)
