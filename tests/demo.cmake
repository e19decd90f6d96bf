# The demo test drives the admin tool.
add_dependencies(test_demo apothix-admin)
