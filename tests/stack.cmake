# Tests of the hosted port, the echo tasks, the data tasks and hostedtarget. They
# bind fixed ports (7, 1000, 1001, 5001...) on loopback, so each test runs in a
# private network namespace of its own (tests/netns).

add_library(target_support STATIC target_support.cpp)
target_compile_options(target_support PRIVATE ${KIT_WARNINGS})
target_link_libraries(target_support PUBLIC Threads::Threads)

# Unit tests: each case is a CTest test run through tests/netns.
function(kit_stack_test name)
  add_executable(${name} ${name}.cpp)
  target_compile_options(${name} PRIVATE ${KIT_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARGN} port_linux target_support GTest::gtest_main)
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
    ${KIT_NETNS} ${CMAKE_CROSSCOMPILING_EMULATOR})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "stack;unit" TIMEOUT 60)
endfunction()

kit_stack_test(hosted_test)
kit_stack_test(reflector_test reflector)
kit_stack_test(datasvc_test datasvc)
kit_stack_test(target_test reflector datasvc)

# End to end: hostedtarget as a child process, driven by loopback clients.
foreach(group udp tcp sessions idle datasvc signals)
  add_test(NAME target_e2e_${group}
    COMMAND ${KIT_NETNS} ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/target_e2e.py
            $<TARGET_FILE:hostedtarget> ${group})
  set_tests_properties(target_e2e_${group} PROPERTIES LABELS "stack;e2e" TIMEOUT 120
    ENVIRONMENT "KIT_EMULATOR=${KIT_EMULATOR}")
endforeach()
