# The conformance suite of the stack interface: one source of cases
# (stack_conformance_test.cpp), linked with each port's fixture into a test
# program of its own, each case a CTest test run in a private network namespace
# (tests/netns). Included by the area of every port: stack.cmake (the Linux
# port) and lwip.cmake (the lwIP port).

# The Linux-side peers of the cases: loopback clients, or clients on the Linux
# end of a TAP device.
if(NOT TARGET target_support)
  add_library(target_support STATIC ${CMAKE_CURRENT_LIST_DIR}/../target_support.cpp)
  target_include_directories(target_support PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_compile_options(target_support PRIVATE ${KIT_WARNINGS})
  target_link_libraries(target_support PUBLIC Threads::Threads)
endif()

# kit_conformance_test(NAME FIXTURE LABELS LIB...): the suite on the port that
# FIXTURE (a source in this folder) brings up, with the libraries LIB.
function(kit_conformance_test name fixture labels)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  add_executable(${name} ${dir}/stack_conformance_test.cpp ${dir}/${fixture})
  target_include_directories(${name} PRIVATE ${dir})
  target_compile_options(${name} PRIVATE ${KIT_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARGN} target_support GTest::gtest_main)
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
    ${KIT_NETNS} ${CMAKE_CROSSCOMPILING_EMULATOR})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60)
  kit_gtest_labels(${name} "${labels}")
endfunction()
