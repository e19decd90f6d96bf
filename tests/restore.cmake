# Child process of the restore crash test: puts a restored database in place and dies at a named step.
add_executable(restore_crash_child ${CMAKE_CURRENT_SOURCE_DIR}/restore_crash_child.cpp)
target_link_libraries(restore_crash_child PRIVATE apothix_core)
set_target_properties(restore_crash_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
if(TARGET test_restore_files)
    add_dependencies(test_restore_files restore_crash_child)
endif()
