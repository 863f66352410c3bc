# A LOG format that does not fit its arguments must fail the build: compiles
# log_format_probe.cpp once as it should be (must pass) and once with a
# swapped pair of arguments (must fail, in fmt's format check).
# -DCXX=compiler -DFLAGS=flags as a CMake list -DSOURCE=probe
set(flags ${FLAGS})
execute_process(COMMAND ${CXX} ${flags} -DZCH_PROBE_GOOD -fsyntax-only ${SOURCE}
                RESULT_VARIABLE good_result ERROR_VARIABLE good_errors)
if(NOT good_result EQUAL 0)
  message(FATAL_ERROR "The correct LOG calls do not compile:\n${good_errors}")
endif()
execute_process(COMMAND ${CXX} ${flags} -fsyntax-only ${SOURCE}
                RESULT_VARIABLE bad_result ERROR_VARIABLE bad_errors)
if(bad_result EQUAL 0)
  message(FATAL_ERROR "A LOG whose {:d} gets a std::string compiled: formats are not checked")
endif()
if(NOT bad_errors MATCHES "format")
  message(FATAL_ERROR "The swapped LOG failed, but not in the format check:\n${bad_errors}")
endif()
message(STATUS "Good LOG calls compile; a wrong placeholder fails the build")
