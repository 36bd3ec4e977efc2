# Runs matbench_digest once through general_product and once per instruction
# set, and fails unless every run prints the same lines; the failure names
# each differing run and quotes its first differing line.
#   cmake -D DIGEST=<matbench_digest> [-D ISAS=<name;...>] [-D REFERENCE_ISA=<name>]
#         -P digest_same.cmake
# ISAS defaults to every instruction set this CPU runs (--list). The run the
# others must match is general_product's, or --isa REFERENCE_ISA's if given.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/digest_diff.cmake)

# Sets <out> to the output of DIGEST with the remaining arguments; stops the
# script when it exits other than 0 or prints nothing.
function(digest_run out label)
  execute_process(COMMAND "${DIGEST}" ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${label}: exit status ${status}\n${errors}")
  endif()
  if(output STREQUAL "")
    message(FATAL_ERROR "${label}: printed nothing\n${errors}")
  endif()
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

if(NOT DEFINED ISAS)
  digest_run(listed "--list" --list)
  string(REGEX MATCHALL "[^\n]+" ISAS "${listed}")
endif()
if(NOT ISAS)
  message(FATAL_ERROR "no instruction set to compare")
endif()

if(DEFINED REFERENCE_ISA)
  set(reference_name "--isa ${REFERENCE_ISA}")
  digest_run(reference "${reference_name}" --isa ${REFERENCE_ISA})
else()
  set(reference_name "general_product")
  digest_run(reference "${reference_name}")
endif()

set(failures "")
foreach(isa IN LISTS ISAS)
  digest_run(output "--isa ${isa}" --isa ${isa})
  digest_first_difference(difference "${reference_name}" "${reference}" "--isa ${isa}" "${output}")
  if(difference STREQUAL "")
    message(STATUS "--isa ${isa}: the same lines as ${reference_name}")
  else()
    string(APPEND failures "--isa ${isa} differs from ${reference_name}, first at ${difference}\n")
  endif()
endforeach()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()
