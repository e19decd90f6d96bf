# One workstation of the contention test (seller, figures reader, start and stop).
add_executable(contention_child ${CMAKE_CURRENT_SOURCE_DIR}/contention_child.cpp)
target_link_libraries(contention_child PRIVATE apothix_core)
set_target_properties(contention_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
if(TARGET test_contention)
    add_dependencies(test_contention contention_child apothix-admin)
endif()
