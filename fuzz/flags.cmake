# The libFuzzer build: every library carries coverage feedback, AddressSanitizer and
# UndefinedBehaviorSanitizer; only the fuzz targets link the libFuzzer driver.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "WM_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)

# libstdc++ 12 offers <expected> only to compilers that report C++20 concepts as complete, which
# clang before 19 does not, and clang before 16 cannot choose between a defaulted special member and
# its constrained twin. A copy of the header without the defaulted twins serves: every Result holds
# an Error, which is never trivial, so the constrained members are the ones that apply anyway.
set(probe ${CMAKE_BINARY_DIR}/expected_probe.cc)
file(WRITE ${probe} "#include <expected>\n")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -std=c++2b -M ${probe} OUTPUT_VARIABLE deps ERROR_QUIET)
string(REGEX MATCH "[^ \\\\\n]*/c\\+\\+/[0-9]+/expected" expected_header "${deps}")
if(expected_header)
  file(READ ${expected_header} text)
  string(FIND "${text}" "__cpp_concepts >= 202002L" guarded)
  if(NOT guarded EQUAL -1 AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    string(REPLACE " && __cpp_concepts >= 202002L" "" text "${text}")
    foreach(twin "expected(const expected&) = default;" "expected(expected&&) = default;"
                 "constexpr ~expected() = default;" "expected& operator=(const expected&) = delete;")
      string(REPLACE "      ${twin}\n" "" text "${text}")
    endforeach()
    # Rewritten only when it changes, so that a new configure run rebuilds nothing.
    file(WRITE ${CMAKE_BINARY_DIR}/expected.new "${text}")
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/compat)
    file(COPY_FILE ${CMAKE_BINARY_DIR}/expected.new ${CMAKE_BINARY_DIR}/compat/expected ONLY_IF_DIFFERENT)
    include_directories(BEFORE SYSTEM ${CMAKE_BINARY_DIR}/compat)
  endif()
endif()

# The lock annotations of core/mutex.h are checked here, the one clang build.
add_compile_options(-Wthread-safety -Werror=thread-safety-analysis)
