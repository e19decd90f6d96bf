# The installation test runs the admin tool.
add_dependencies(test_cloud_backup apothix-admin)
# The dialog tests run the admin tool's backup and restore.
if(TARGET test_backup_dialogs)
    add_dependencies(test_backup_dialogs apothix-admin)
endif()
