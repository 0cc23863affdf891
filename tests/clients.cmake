# Tests of the host clients: unit tests of the shared module, and the built
# programs run against misbehaving fake peers in a private network namespace.

add_executable(client_test client_test.cpp)
target_link_libraries(client_test PRIVATE winapps_client GTest::gtest_main)
target_compile_options(client_test PRIVATE ${KIT_WARNINGS})
gtest_discover_tests(client_test TEST_PREFIX "clients." DISCOVERY_TIMEOUT 30)

# Programs built for another machine run under its emulator, as the unit tests do.
set(clients_emulator)
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator_command)
  set(clients_emulator --emulator "${emulator_command}")
endif()

foreach(group cmdline sizesweep greetprobe recv send)
  kit_pytest(clients.e2e.${group} e2e/test_clients.py ${group}
             --bin $<TARGET_FILE_DIR:sizesweep> ${clients_emulator})
  set_tests_properties(clients.e2e.${group} PROPERTIES TIMEOUT 180 LABELS "e2e;clients")
endforeach()
