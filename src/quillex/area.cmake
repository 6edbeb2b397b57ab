# The crypto layer (crypt_session*.cc) links OpenSSL; no other file includes it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QX_CRYPTO REQUIRED IMPORTED_TARGET openssl)
target_link_libraries(qxcore_deps INTERFACE PkgConfig::QX_CRYPTO)
