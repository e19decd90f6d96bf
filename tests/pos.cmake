# Child process of the crash tests: does every multi-statement write until it is killed or its
# power is cut (through the test VFS).
add_executable(pos_crash_child ${CMAKE_CURRENT_SOURCE_DIR}/pos_crash_child.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/support/powercut_vfs.cpp)
target_include_directories(pos_crash_child PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(pos_crash_child PRIVATE apothix_core)
set_target_properties(pos_crash_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# The same child with the sale's transaction removed: the crash test must catch it.
add_executable(pos_crash_child_no_sale_transaction ${CMAKE_CURRENT_SOURCE_DIR}/pos_crash_child.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/support/powercut_vfs.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/mutants/sales_without_transaction.cpp)
target_include_directories(pos_crash_child_no_sale_transaction PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(pos_crash_child_no_sale_transaction PRIVATE apothix_core)
set_target_properties(pos_crash_child_no_sale_transaction PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

foreach(t test_pos_crash test_power_cut)
    if(TARGET ${t})
        add_dependencies(${t} pos_crash_child pos_crash_child_no_sale_transaction apothix-admin)
    endif()
endforeach()
