# Child process of the synchronisation crash test: pulls pages until it is killed.
add_executable(sync_crash_child ${CMAKE_CURRENT_SOURCE_DIR}/sync_crash_child.cpp)
target_link_libraries(sync_crash_child PRIVATE apothix_core)
set_target_properties(sync_crash_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
if(TARGET test_sync_crash)
    add_dependencies(test_sync_crash sync_crash_child)
endif()
