# The same commit gives the same binary wherever it is built: no source or
# build directory in file names, debug info or macros (__FILE__). GCC and
# clang apply the last matching map first, so the build directory, which may
# sit inside the sources, comes last.
#
# A distribution maps the paths itself (-fdebug-prefix-map to where its -dbg
# and -src packages put the sources); these maps, applied first, would undo
# that: its builds turn them off (platform.cmake's sysroot map too).
option(ZEL_FILE_PREFIX_MAP
  "Map the source, build and sysroot folders out of the binaries (-ffile-prefix-map); OFF for a distribution that maps them itself"
  ON)
# ZEL_PREFIX_MAPS keeps them for a link that compiles (link-time
# optimisation), which writes its own debug information.
set(ZEL_PREFIX_MAPS "")
if(ZEL_FILE_PREFIX_MAP)
  set(ZEL_PREFIX_MAPS "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=."
                      "-ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
  add_compile_options(${ZEL_PREFIX_MAPS})
endif()
