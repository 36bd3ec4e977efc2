# Installs the build tree into an empty prefix and checks that the program,
# and nothing else (no test, benchmark or library), arrives there.
#   cmake -D BUILD_DIR=... -D PREFIX=... [-D CONFIG=...] -P check_install.cmake
file(REMOVE_RECURSE "${PREFIX}")
set(config_args)
if(CONFIG)
  set(config_args --config "${CONFIG}")
endif()
# DESTDIR, if the caller has it set, would move the files out of PREFIX.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env --unset=DESTDIR
          "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}" ${config_args}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${output}")
endif()
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
if(NOT installed STREQUAL "bin/matbench")
  message(FATAL_ERROR "expected only bin/matbench under ${PREFIX}, got: ${installed}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "installed: ${installed}")
