# Where the platform's libraries come from, said at configure time. In sdk mode
# only from the sysroot: CMAKE_SYSROOT and the roots of CMAKE_FIND_ROOT_PATH,
# whatever the toolchain file's CMAKE_FIND_ROOT_PATH_MODE_* say, so that the
# build machine's own libraries never stand in for the device's.
set(zel_sdk_roots "")
set(zel_find_scope "")
if(ZEL_PLATFORM STREQUAL "sdk")
  set(zel_sdk_roots ${CMAKE_SYSROOT} ${CMAKE_FIND_ROOT_PATH})
  list(REMOVE_DUPLICATES zel_sdk_roots)
  if(NOT zel_sdk_roots)
    message(FATAL_ERROR "ZEL_PLATFORM=sdk needs the device's sysroot: set CMAKE_SYSROOT or "
      "CMAKE_FIND_ROOT_PATH (the vendor's toolchain file usually does).")
  endif()
  set(zel_find_scope ONLY_CMAKE_FIND_ROOT_PATH)
  # Debug information names sysroot headers as /sysroot/..., wherever the SDK
  # is unpacked. After the source and build maps, so that it is applied first.
  foreach(root IN LISTS zel_sdk_roots)
    if(ZEL_FILE_PREFIX_MAP AND NOT root STREQUAL "/")
      add_compile_options("-ffile-prefix-map=${root}=/sysroot")
      list(APPEND ZEL_PREFIX_MAPS "-ffile-prefix-map=${root}=/sysroot")
    endif()
  endforeach()
  message(STATUS "Platform: sdk, the device's libraries and headers below ${zel_sdk_roots}")
else()
  message(STATUS "Platform: standins; libzelutils and libcommands are the PC stand-ins built "
    "here (platform/zelutils, platform/commands, soname version 1)")
endif()

# The library directories below each sdk root, for error messages.
function(zel_sdk_lib_dirs out)
  set(dirs "")
  foreach(root IN LISTS zel_sdk_roots)
    string(REGEX REPLACE "/$" "" root "${root}")
    foreach(dir usr/lib lib)
      if(CMAKE_LIBRARY_ARCHITECTURE)
        list(APPEND dirs ${root}/${dir}/${CMAKE_LIBRARY_ARCHITECTURE})
      endif()
      list(APPEND dirs ${root}/${dir})
    endforeach()
  endforeach()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# find_library, and when only a versioned file (libNAME.so.1) is there, that
# file: the linker takes its soname either way. var is a cache variable.
function(zel_find_library var name)
  find_library(${var} NAMES ${name} ${zel_find_scope})
  if(${var} OR NOT ZEL_PLATFORM STREQUAL "sdk")
    return()
  endif()
  zel_sdk_lib_dirs(dirs)
  set(seen "")
  foreach(dir IN LISTS dirs)
    file(GLOB versioned ${dir}/lib${name}.so.[0-9]*)
    list(APPEND seen ${versioned})
  endforeach()
  list(LENGTH seen count)
  if(count EQUAL 1)
    set(${var} ${seen} CACHE FILEPATH "lib${name}, the versioned file" FORCE)
    message(STATUS "lib${name}: no development link lib${name}.so below the sysroot; "
      "linking the versioned file ${seen}")
  elseif(count GREATER 1)
    list(JOIN seen ", " seen)
    message(FATAL_ERROR "lib${name}: no development link lib${name}.so below the sysroot, and "
      "more than one versioned file: ${seen}. Set ${var} to the one the device has.")
  endif()
endfunction()

# The file a library path resolves to and its soname, as "libx.so.1.2 (soname
# libx.so.1)": the version the device must provide.
function(zel_library_version out file)
  get_filename_component(real "${file}" REALPATH)
  get_filename_component(name "${real}" NAME)
  set(soname "")
  if(CMAKE_READELF)
    execute_process(COMMAND ${CMAKE_READELF} -d "${real}" OUTPUT_VARIABLE dynamic
                    ERROR_QUIET RESULT_VARIABLE failed)
    if(NOT failed AND dynamic MATCHES "\\(SONAME\\)[^[]*\\[([^]]*)\\]")
      set(soname " (soname ${CMAKE_MATCH_1})")
    endif()
  endif()
  set(${out} "${name}${soname}" PARENT_SCOPE)
endfunction()
