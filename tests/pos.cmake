# Child process of the point-of-sale crash test: records sales until it is killed.
add_executable(pos_crash_child ${CMAKE_CURRENT_SOURCE_DIR}/pos_crash_child.cpp)
target_link_libraries(pos_crash_child PRIVATE apothix_core)
set_target_properties(pos_crash_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
if(TARGET test_pos_crash)
    add_dependencies(test_pos_crash pos_crash_child)
endif()
