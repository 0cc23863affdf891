# Reliability: hostedtarget under load and abuse, the clients under faults, memcheck
# runs, and the fuzz targets of the clients' command line and the data source.

# The load suite against hostedtarget: a 60-second churn of 50 clients with
# abuse of the other services beside it, then the cases one by one, each
# followed by the check that the target serves and holds what it held before.
# About two and a half minutes. Label "load".
set(load_args)
if(KIT_SANITIZE)
  # Sanitizer run-times keep memory of their own: resident memory is only shown.
  set(load_args --sanitized)
endif()
# Not in cross builds: under an emulator the figures would say nothing.
if(NOT CMAKE_CROSSCOMPILING)
  kit_pytest(reliability.load load/test_load.py load --bin $<TARGET_FILE_DIR:hostedtarget> ${load_args})
  set_tests_properties(reliability.load PROPERTIES LABELS "load" TIMEOUT 400)
endif()

# The hostile suite against hostedtarget: behind a VDE wire with faults, and
# hostile packets (scapy). Label "hostile". Once, in the build without
# sanitizers: its cases run for minutes on the wire's clock, not the CPU's.
find_program(KIT_WIREFILTER wirefilter)
if(KIT_WIREFILTER AND NOT CMAKE_CROSSCOMPILING AND NOT KIT_SANITIZE)
  kit_pytest(reliability.hostile hostile/test_hostile.py hostile --bin $<TARGET_FILE_DIR:hostedtarget>)
  set_tests_properties(reliability.hostile PROPERTIES LABELS "hostile" TIMEOUT 900)
elseif(NOT CMAKE_CROSSCOMPILING AND NOT KIT_SANITIZE)
  message(STATUS "wirefilter (vde2) not found: reliability.hostile is not registered")
endif()

# The clients against peers that never answer, answer garbage or reset; strace
# records that each closes its socket. They are the faults group of the client suite.
find_program(KIT_STRACE strace)
if(KIT_STRACE AND NOT CMAKE_CROSSCOMPILING)
  kit_pytest(reliability.faults e2e/test_clients.py faults --bin $<TARGET_FILE_DIR:sizesweep>)
  set_tests_properties(reliability.faults PROPERTIES LABELS "faults;e2e;clients" TIMEOUT 180)
else()
  message(STATUS "strace not found: reliability.faults is not registered")
endif()

# memcheck on each client and on hostedtarget; only in a build without sanitizers,
# whose run-times do not go together with valgrind.
find_program(KIT_VALGRIND valgrind)
if(KIT_VALGRIND AND NOT KIT_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  kit_pytest(reliability.valgrind valgrind/test_memcheck.py valgrind --bin $<TARGET_FILE_DIR:sizesweep>)
  set_tests_properties(reliability.valgrind PROPERTIES LABELS "valgrind" TIMEOUT 300)
elseif(NOT KIT_SANITIZE)
  message(STATUS "valgrind not found: reliability.valgrind is not registered")
endif()

# Fuzz targets, built like the parser's: coverage and sanitizers on these
# executables only; what the fuzzer finds goes into the build tree.
if(KIT_FUZZ)
  math(EXPR _fuzz_timeout "${KIT_FUZZ_SECONDS} + 120")

  add_executable(args_fuzz fuzz/args_fuzz.cpp ${PROJECT_SOURCE_DIR}/winapps/client.cpp)
  target_include_directories(args_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/winapps)
  target_compile_options(args_fuzz PRIVATE ${KIT_WARNINGS} -fsanitize=fuzzer,address,undefined)
  target_link_options(args_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/args_fuzz_corpus)
  add_test(NAME Clients.ArgsFuzz
    COMMAND args_fuzz ${CMAKE_CURRENT_BINARY_DIR}/args_fuzz_corpus
            ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/args_corpus
            -max_total_time=${KIT_FUZZ_SECONDS} -max_len=256 -timeout=10
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/args_fuzz- -print_final_stats=1
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(Clients.ArgsFuzz PROPERTIES LABELS fuzz TIMEOUT ${_fuzz_timeout})

  # The data source task is built into this executable again, with coverage.
  add_executable(datasource_fuzz fuzz/datasource_fuzz.cpp ${PROJECT_SOURCE_DIR}/datasvc/datasvc.cpp)
  target_include_directories(datasource_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/datasvc)
  target_link_libraries(datasource_fuzz PRIVATE stack_api port_linux)
  target_compile_options(datasource_fuzz PRIVATE ${KIT_WARNINGS} -fsanitize=fuzzer,address,undefined)
  target_link_options(datasource_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/datasource_fuzz_corpus)
  add_test(NAME DataSource.Fuzz
    COMMAND ${KIT_NETNS} $<TARGET_FILE:datasource_fuzz> ${CMAKE_CURRENT_BINARY_DIR}/datasource_fuzz_corpus
            ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/datasource_corpus
            -max_total_time=${KIT_FUZZ_SECONDS} -max_len=64 -timeout=30
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/datasource_fuzz- -print_final_stats=1
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(DataSource.Fuzz PROPERTIES LABELS fuzz TIMEOUT ${_fuzz_timeout})
endif()
