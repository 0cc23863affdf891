# The Debian package: built, unpacked into a temporary root, run from there.
kit_pytest(package_deb package/test_package.py package --bin $<TARGET_FILE_DIR:sizesweep>
           --build ${PROJECT_BINARY_DIR})
set_tests_properties(package_deb PROPERTIES LABELS package TIMEOUT 120)
