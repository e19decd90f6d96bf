# The hostile-files test runs the tool and leaves a restore half-done with the restore child.
if(TARGET test_hostile_files)
    add_dependencies(test_hostile_files apothix-admin restore_crash_child)
endif()
