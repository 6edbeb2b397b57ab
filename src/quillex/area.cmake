# The crypto layer (crypt_session*.cc) links libssh2 and OpenSSL; no other file includes them.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QX_CRYPTO REQUIRED IMPORTED_TARGET libssh2 openssl)
target_link_libraries(qxcore_deps INTERFACE PkgConfig::QX_CRYPTO)
