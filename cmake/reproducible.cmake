# The same commit gives the same binary wherever it is built: no source or
# build directory in file names, debug info or macros (__FILE__). GCC and
# clang apply the last matching map first, so the build directory, which may
# sit inside the sources, comes last.
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}=."
                    "-ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
