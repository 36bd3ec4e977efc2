# digest_first_difference on canned outputs: where it finds the first
# difference, and what it quotes.
#   cmake -P test_digest_diff.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/digest_diff.cmake)

set(failures "")
# expect(<label> <text_a> <text_b> <expected>): the result for A and B must
# be <expected> exactly ("" for the same lines).
function(expect label text_a text_b expected)
  digest_first_difference(got "A" "${text_a}" "B" "${text_b}")
  if(NOT "${got}" STREQUAL "${expected}")
    set(failures "${failures}${label}: expected [${expected}], got [${got}]\n" PARENT_SCOPE)
  endif()
endfunction()

set(three "x 1 aa\ny 2 bb\nall cc\n")
expect("identical" "${three}" "${three}" "")
expect("both empty" "" "" "")
expect("no final newline" "${three}" "x 1 aa\ny 2 bb\nall cc" "")
expect("first line" "${three}" "x 1 ab\ny 2 bb\nall cc\n" "line 1:\n  A: x 1 aa\n  B: x 1 ab")
expect("middle line, later ones differing too" "${three}" "x 1 aa\ny 2 b0\nall c0\n"
       "line 2:\n  A: y 2 bb\n  B: y 2 b0")
expect("last line" "${three}" "x 1 aa\ny 2 bb\nall cd\n" "line 3:\n  A: all cc\n  B: all cd")
expect("B stops early" "${three}" "x 1 aa\ny 2 bb\n" "line 3:\n  A: all cc\n  B: (none)")
expect("B goes on" "${three}" "${three}extra\n" "line 4:\n  A: (none)\n  B: extra")
expect("A empty" "" "${three}" "line 1:\n  A: (none)\n  B: x 1 aa")
expect("an empty line" "${three}" "x 1 aa\n\nall cc\n" "line 2:\n  A: y 2 bb\n  B: ")
expect("an empty line against none" "x 1 aa\n\n" "x 1 aa\n" "line 2:\n  A: \n  B: (none)")
expect("semicolons kept" "a;b\n" "a;b\n" "")
expect("semicolons compared" "a;b\n" "a;c\n" "line 1:\n  A: a;b\n  B: a;c")
expect("brackets" "[a] 1\n" "[a] 2\n" "line 1:\n  A: [a] 1\n  B: [a] 2")

# Names of unequal length are padded so that the quoted lines align.
digest_first_difference(got "longer name" "x 1\n" "short" "x 2\n")
if(NOT got STREQUAL "line 1:\n  longer name: x 1\n  short:       x 2")
  string(APPEND failures "padding: got [${got}]\n")
endif()

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()
