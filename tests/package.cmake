# The Debian package: built, unpacked into a temporary root, run from there.
add_test(NAME package_deb COMMAND ${KIT_NETNS} ${CMAKE_CURRENT_SOURCE_DIR}/package/check ${PROJECT_BINARY_DIR})
set_tests_properties(package_deb PROPERTIES LABELS package TIMEOUT 120)
