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

# Which linker links what. Programs link through lld where it is installed: a test program links
# in about half the time of GNU ld, and a configuration links some hundred and forty of them.
# The shared library and qxbench link with GNU ld, as they did before lld came in. The two
# linkers give the engine the same instructions and bind the library's calls alike (hidden names,
# -Bsymbolic-functions); what differs is where the code lands. qxbench takes the library from the
# static archive, whose members GNU ld places in archive order and lld in the order it resolves
# symbols, and the engine's speed moves with its layout by a few per cent either way. With GNU ld
# the benchmark's layout follows the rule of the builds it is compared with from before lld, and
# the shared library is linked as it was then. Each of the two links takes about 0.2 s longer.
find_program(QX_LLD ld.lld)
function(qx_link_with_gnu_ld target)
  set_property(TARGET ${target} PROPERTY QX_GNU_LD ON)
endfunction()
set(qx_gnu_ld "$<BOOL:$<TARGET_PROPERTY:QX_GNU_LD>>")
if(QX_LLD)
  add_link_options("$<IF:${qx_gnu_ld},-fuse-ld=bfd,-fuse-ld=lld>")
else()
  add_link_options("$<${qx_gnu_ld}:-fuse-ld=bfd>")
endif()
