# The conformance suite of the stack interface on the lwIP port, behind a TAP
# device of each case's private network namespace, as in lwiptarget.
include(${CMAKE_CURRENT_LIST_DIR}/conformance/conformance.cmake)
kit_conformance_test(stack_conformance_lwip lwip_port.cpp "lwip;conformance" port_lwip lwiptap)

# The target suite against lwiptarget: each group in a private network namespace
# of its own, where lwiptarget makes its TAP device. Label "lwip".
set(lwip_args --bin $<TARGET_FILE_DIR:lwiptarget> --target lwip)
foreach(group udp tcp sessions idle datasvc signals clients)
  kit_pytest(lwip_e2e_${group} e2e/test_target.py ${group} ${lwip_args})
  set_tests_properties(lwip_e2e_${group} PROPERTIES LABELS "lwip;e2e" TIMEOUT 180)
endforeach()

# The load suite against lwiptarget (how long it pushes: the launcher's figures
# for lwip); dumpcap's capture of the TAP device stays in the build tree when a
# case fails.
set(lwip_load_args)
if(KIT_SANITIZE)
  set(lwip_load_args --sanitized)  # sanitizer run-times keep memory of their own
endif()
kit_pytest(lwip_load load/test_load.py load ${lwip_args} ${lwip_load_args})
set_tests_properties(lwip_load PROPERTIES LABELS "lwip;load" TIMEOUT 400)

# The hostile suite against lwiptarget, plugged into the wire (--vde); once, in
# the build without sanitizers.
if(NOT KIT_SANITIZE)
  kit_pytest(lwip_hostile hostile/test_hostile.py hostile ${lwip_args}
             --client-bin $<TARGET_FILE_DIR:sizesweep>)
  set_tests_properties(lwip_hostile PROPERTIES LABELS "lwip;hostile" TIMEOUT 900)
endif()

# lwiptarget with pools just big enough for its tasks and one client: out of
# sockets and out of receive buffers, it drops the client or loses frames, and
# serves on.
kit_pytest(lwip_pools e2e/test_pools.py pools --bin ${CMAKE_BINARY_DIR}/smallpools/bin
           --client-bin $<TARGET_FILE_DIR:sizesweep> --target lwip)
set_tests_properties(lwip_pools PROPERTIES LABELS "lwip;e2e" TIMEOUT 180)
