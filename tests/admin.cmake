# The admin-tool tests run the built program.
add_dependencies(test_admin_tool apothix-admin)
