# Link settings of the portable runtime (included by src/CMakeLists.txt once qxcore_obj exists).

# The library calls its own exported helpers (safe_snprintf, truncsp, lock, crc16, ...) under
# generic names; bind those calls inside the library, so that a same-named function in the host
# or in another library loaded first cannot take them over. The names stay exported.
target_link_options(qxcore_deps INTERFACE
  $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>:-Wl,-Bsymbolic-functions>)

# With clang's sanitizers (the fuzz preset) the sanitizer runtime comes with the executable, so a
# shared library cannot be linked with "no undefined symbols" there.
if(QX_FUZZ)
  target_link_options(qxcore_deps INTERFACE
    $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>:-Wl,-z,undefs>)
endif()
