# Child process for the numbering test: hands out invoice numbers on a database file and prints them.
add_executable(numbering_child ${CMAKE_CURRENT_SOURCE_DIR}/helpers/numbering_child.cpp)
target_link_libraries(numbering_child PRIVATE apothix_core)
set_target_properties(numbering_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_dependencies(test_invoice_numbering numbering_child)
