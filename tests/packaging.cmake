# The Debian package: built from this tree, checked and run unpacked.
add_test(NAME test_package
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/check_package.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
                 ${PROJECT_VERSION})
set_tests_properties(test_package PROPERTIES TIMEOUT 600)
