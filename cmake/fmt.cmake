# fmt: the system's (or the sysroot's) package, or for the plug-in a
# header-only copy (ZEL_FMT_INCLUDE_DIR). The stand-ins and tools always use
# the package.
if(ZEL_FMT_INCLUDE_DIR STREQUAL "" OR ZEL_PLATFORM STREQUAL "standins")
  find_package(fmt QUIET ${zel_find_scope})
  if(NOT fmt_FOUND)
    set(where "the build machine")
    if(ZEL_PLATFORM STREQUAL "sdk")
      set(where "the sysroot (${zel_sdk_roots})")
    endif()
    message(FATAL_ERROR "fmt not found: no fmt-config.cmake below ${where}. Install fmt's "
      "development files there, or build the plug-in against fmt's headers only with "
      "-DZEL_FMT_INCLUDE_DIR=/path/to/fmt/include (the device has fmt's version 6 interface).")
  endif()
  get_target_property(zel_fmt_config fmt::fmt IMPORTED_CONFIGURATIONS)
  list(GET zel_fmt_config 0 zel_fmt_config)
  get_target_property(zel_fmt_library fmt::fmt IMPORTED_LOCATION_${zel_fmt_config})
  message(STATUS "fmt ${fmt_VERSION}: ${zel_fmt_library}, package in ${fmt_DIR}")
endif()
if(NOT ZEL_FMT_INCLUDE_DIR STREQUAL "")
  if(NOT EXISTS ${ZEL_FMT_INCLUDE_DIR}/fmt/format.h)
    message(FATAL_ERROR "ZEL_FMT_INCLUDE_DIR=${ZEL_FMT_INCLUDE_DIR} holds no fmt/format.h")
  endif()
  file(STRINGS ${ZEL_FMT_INCLUDE_DIR}/fmt/core.h version_line
       REGEX "^#define FMT_VERSION [0-9]+" LIMIT_COUNT 1)
  string(REGEX REPLACE ".* ([0-9]+)$" "\\1" version "${version_line}")
  math(EXPR major "${version} / 10000")
  math(EXPR minor "${version} / 100 % 100")
  math(EXPR patch "${version} % 100")
  message(STATUS "fmt ${major}.${minor}.${patch} for the plug-in, header-only: ${ZEL_FMT_INCLUDE_DIR}")
endif()
