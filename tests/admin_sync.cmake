# The synchronisation commands are run as the installed tool would be.
if(TARGET test_admin_sync)
    add_dependencies(test_admin_sync apothix-admin)
endif()
