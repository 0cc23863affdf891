# The formatter's cases (format_cases.cpp), the same that run on the board.
add_executable(format_test format_test_main.cpp format_cases.cpp)
target_link_libraries(format_test PRIVATE kitformat)
target_compile_options(format_test PRIVATE ${KIT_WARNINGS})
add_test(NAME Format.Cases COMMAND format_test)
set_tests_properties(Format.Cases PROPERTIES LABELS unit TIMEOUT 30)
