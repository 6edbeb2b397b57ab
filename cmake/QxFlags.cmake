# Warning and sanitizer flags for the project's own targets (not for third-party code).
add_library(qx_warnings INTERFACE)
target_compile_options(qx_warnings INTERFACE -Wall -Wextra -Werror)

if(QX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(QX_SANITIZE)
  message(FATAL_ERROR "QX_SANITIZE must be address, thread or empty")
endif()

if(QX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QX_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Links go through lld where it is installed: a test program links in half the time of the
# default linker, and a configuration links some hundred and forty of them.
find_program(QX_LLD ld.lld)
if(QX_LLD)
  add_link_options(-fuse-ld=lld)
endif()
