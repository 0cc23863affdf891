# The target suite against lwiptarget: each group in a private network namespace
# of its own, where lwiptarget makes its TAP device. Label "lwip".
set(lwip_args --bin $<TARGET_FILE_DIR:lwiptarget> --target lwip)
foreach(group udp tcp sessions idle datasvc signals clients)
  kit_pytest(lwip_e2e_${group} e2e/test_target.py ${group} ${lwip_args})
  set_tests_properties(lwip_e2e_${group} PROPERTIES LABELS "lwip;e2e" TIMEOUT 180)
endforeach()
