# Warnings for the project's own targets: zel_warnings(target).
function(zel_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Wformat=2
    -Wdouble-promotion -Wimplicit-fallthrough)
  # GCC on 32-bit ARM notes every std iterator over a struct holding 64-bit
  # members ("parameter passing ... changed in GCC 7.1"). That only matters
  # against objects built by GCC older than 7.1, too old for C++17 interfaces.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    target_compile_options(${target} PRIVATE -Wno-psabi)
  endif()
  if(ZEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
