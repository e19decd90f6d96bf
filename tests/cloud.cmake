# The installation test runs the admin tool.
add_dependencies(test_cloud_backup apothix-admin)
