# Tests of the Linux port, the echo tasks, the data tasks and hostedtarget. They
# bind fixed ports (7, 1000, 1001, 5001...) on loopback, so each test runs in a
# private network namespace of its own (tests/netns).

include(${CMAKE_CURRENT_LIST_DIR}/conformance/conformance.cmake)
kit_conformance_test(stack_conformance_linux linux_port.cpp "stack;unit;conformance" port_linux)

# Unit tests: each case is a CTest test run through tests/netns.
function(kit_stack_test name)
  add_executable(${name} ${name}.cpp)
  target_compile_options(${name} PRIVATE ${KIT_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARGN} port_linux target_support GTest::gtest_main)
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
    ${KIT_NETNS} ${CMAKE_CROSSCOMPILING_EMULATOR})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60)
  kit_gtest_labels(${name} "stack;unit")
endfunction()

kit_stack_test(linuxport_test)
kit_stack_test(reflector_test reflector)
kit_stack_test(datasvc_test datasvc)
kit_stack_test(target_test reflector datasvc)

# End to end: hostedtarget as a child process, driven by loopback clients, one
# test per group of tests/e2e/test_target.py. In a cross build hostedtarget runs
# under the emulator, and the clients group runs the host's own clients
# (KIT_HOST_BIN) against it, or is left out without them.
set(target_e2e_args --bin $<TARGET_FILE_DIR:hostedtarget>)
if(KIT_EMULATOR)
  list(APPEND target_e2e_args --emulator "${KIT_EMULATOR}")
endif()
set(target_e2e_groups udp tcp sessions idle datasvc signals)
if(NOT CMAKE_CROSSCOMPILING)
  list(APPEND target_e2e_groups clients)
endif()
foreach(group ${target_e2e_groups})
  kit_pytest(target_e2e_${group} e2e/test_target.py ${group} ${target_e2e_args})
  set_tests_properties(target_e2e_${group} PROPERTIES LABELS "stack;e2e" TIMEOUT 120)
endforeach()
if(CMAKE_CROSSCOMPILING AND KIT_HOST_BIN)
  # The host's clients, full sweeps among them, against the emulated target.
  kit_pytest(target_e2e_clients e2e/test_target.py clients ${target_e2e_args}
             --client-bin ${KIT_HOST_BIN})
  set_tests_properties(target_e2e_clients PROPERTIES LABELS "stack;e2e;arm" TIMEOUT 300)
endif()
