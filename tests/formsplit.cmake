# Tests of the multipart parser (tools/cgi).

add_executable(formsplit_test formsplit_test.cpp)
target_link_libraries(formsplit_test PRIVATE formsplitm port_linux GTest::gtest_main)
target_compile_options(formsplit_test PRIVATE ${KIT_WARNINGS})
gtest_discover_tests(formsplit_test DISCOVERY_TIMEOUT 60)

# The header and the call from C.
add_executable(formsplit_c formsplit_c.c)
target_link_libraries(formsplit_c PRIVATE formsplitm port_linux)
target_compile_options(formsplit_c PRIVATE ${KIT_WARNINGS} -Werror)
add_test(NAME FormSplit.CallFromC COMMAND formsplit_c)

# The fuzz target: the parser's source is built into it again with coverage
# instrumentation, which only this executable gets. The fuzzer writes what it finds
# into a directory of the build, never into the seed corpus of the repository.
if(KIT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KIT_FUZZ needs clang (libFuzzer)")
  endif()
  add_executable(formsplit_fuzz fuzz/formsplit_fuzz.cpp ${PROJECT_SOURCE_DIR}/tools/cgi/formsplitm.cpp)
  target_link_libraries(formsplit_fuzz PRIVATE stack_api port_linux)
  target_compile_options(formsplit_fuzz PRIVATE ${KIT_WARNINGS} -fsanitize=fuzzer,address,undefined)
  target_link_options(formsplit_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  set(_corpus ${CMAKE_CURRENT_BINARY_DIR}/formsplit_fuzz_corpus)
  file(MAKE_DIRECTORY ${_corpus})
  add_test(NAME FormSplit.Fuzz
    COMMAND formsplit_fuzz ${_corpus} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/formsplit_corpus
            -max_total_time=${KIT_FUZZ_SECONDS} -max_len=4096 -timeout=10
            -dict=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/formsplit.dict
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/formsplit_fuzz-
            -print_final_stats=1
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  math(EXPR _fuzz_timeout "${KIT_FUZZ_SECONDS} + 120")
  set_tests_properties(FormSplit.Fuzz PROPERTIES LABELS fuzz TIMEOUT ${_fuzz_timeout})
endif()
