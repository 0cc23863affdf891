# Layout: every C and C++ source as .clang-format has it.
add_test(NAME style_format COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/style/check ${PROJECT_SOURCE_DIR})
set_tests_properties(style_format PROPERTIES LABELS style)
