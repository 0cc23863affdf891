# Smoke check of the benchmark harness (bench/run --quick): every workload runs
# once, briefly, and the table comes out whole. No figure is judged here; the
# harness itself is run on demand (bench/run, or the `bench` build target).
# Figures from a sanitizer build or under an emulator mean nothing, so those
# builds have no smoke check either.
if(KIT_SANITIZE OR CMAKE_CROSSCOMPILING)
  return()
endif()
add_test(NAME bench_smoke
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/bench/smoke.py ${CMAKE_BINARY_DIR})
# Serial: the smoke run keeps both CPUs busy, which would squeeze the time limits
# of the end-to-end tests running beside it.
set_tests_properties(bench_smoke PROPERTIES LABELS bench TIMEOUT 120 SKIP_RETURN_CODE 77
  RUN_SERIAL TRUE)
