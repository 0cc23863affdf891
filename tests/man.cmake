# Manual pages: lint every page under man/ with mandoc and groff.
add_test(NAME man_pages
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/man/check ${PROJECT_SOURCE_DIR}/man)
set_tests_properties(man_pages PROPERTIES LABELS man)
