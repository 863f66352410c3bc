# ZEL_PLATFORM=sdk: the device's utility and commands libraries and the
# interface headers, from the toolchain's sysroot. They become the targets the
# stand-ins provide in a PC build: zel_platform_headers, zelutils, zelcommands.
set(zel_sdk_where "CMAKE_SYSROOT='${CMAKE_SYSROOT}', CMAKE_FIND_ROOT_PATH='${CMAKE_FIND_ROOT_PATH}'")

set(zel_sdk_headers
  zel_cloud_api.h zel_handler_api.h
  zel/basic_string_view.h zel/commands.h zel/eventfd.h zel/io.h zel/log.h zel/path.h
  zel/ptr_deleter.h zel/set_mgmt.h zel/time.h)
find_path(ZEL_SDK_INCLUDE_DIR zel_cloud_api.h ${zel_find_scope})
if(NOT ZEL_SDK_INCLUDE_DIR)
  message(FATAL_ERROR "ZEL_PLATFORM=sdk: the interface header zel_cloud_api.h was not found in "
    "the include directories below ${zel_sdk_where}. Install the device SDK's headers there, "
    "or set ZEL_SDK_INCLUDE_DIR.")
endif()
foreach(header IN LISTS zel_sdk_headers)
  if(NOT EXISTS ${ZEL_SDK_INCLUDE_DIR}/${header})
    message(FATAL_ERROR "ZEL_PLATFORM=sdk: the interface header ${header} is missing from "
      "${ZEL_SDK_INCLUDE_DIR}, where zel_cloud_api.h was found.")
  endif()
endforeach()

add_library(zel_platform_headers INTERFACE)
target_include_directories(zel_platform_headers INTERFACE ${ZEL_SDK_INCLUDE_DIR})
target_link_libraries(zel_platform_headers INTERFACE PkgConfig::JANSSON)

# target, library name on the device, cache variable
foreach(lib "zelutils;zelutils;ZEL_SDK_ZELUTILS_LIBRARY" "zelcommands;commands;ZEL_SDK_COMMANDS_LIBRARY")
  list(GET lib 0 target)
  list(GET lib 1 name)
  list(GET lib 2 var)
  zel_find_library(${var} ${name})
  if(NOT ${var})
    zel_sdk_lib_dirs(dirs)
    list(JOIN dirs ", " dirs)
    message(FATAL_ERROR "ZEL_PLATFORM=sdk: the device library lib${name} was not found in the "
      "library directories below ${zel_sdk_where} (${dirs}). Install the device SDK's "
      "libraries there, or set ${var}.")
  endif()
  add_library(${target} SHARED IMPORTED)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${${var}})
  target_link_libraries(${target} INTERFACE zel_platform_headers)
  zel_library_version(version ${${var}})
  message(STATUS "Device library lib${name}: ${${var}}, ${version}")
endforeach()
message(STATUS "Device interface headers: ${ZEL_SDK_INCLUDE_DIR}")
