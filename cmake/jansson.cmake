# jansson as PkgConfig::JANSSON: through pkg-config where it answers, else
# found directly, as in a vendor sysroot without .pc files.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(JANSSON QUIET IMPORTED_TARGET jansson)
endif()
if(NOT TARGET PkgConfig::JANSSON)
  find_path(ZEL_JANSSON_INCLUDE_DIR jansson.h)
  find_library(ZEL_JANSSON_LIBRARY NAMES jansson)
  if(NOT ZEL_JANSSON_INCLUDE_DIR OR NOT ZEL_JANSSON_LIBRARY)
    message(FATAL_ERROR "jansson not found: no jansson.pc for pkg-config, and jansson.h "
      "(${ZEL_JANSSON_INCLUDE_DIR}) or libjansson (${ZEL_JANSSON_LIBRARY}) not found "
      "below CMAKE_SYSROOT='${CMAKE_SYSROOT}' CMAKE_FIND_ROOT_PATH='${CMAKE_FIND_ROOT_PATH}'")
  endif()
  add_library(PkgConfig::JANSSON INTERFACE IMPORTED)
  target_include_directories(PkgConfig::JANSSON INTERFACE ${ZEL_JANSSON_INCLUDE_DIR})
  target_link_libraries(PkgConfig::JANSSON INTERFACE ${ZEL_JANSSON_LIBRARY})
endif()
