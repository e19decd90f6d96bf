# The headquarters tests run the built server and the admin tool (demonstration data).
if(TARGET test_hq)
    add_dependencies(test_hq apothix-hq apothix-admin)
    set_tests_properties(test_hq PROPERTIES TIMEOUT 900)
endif()
