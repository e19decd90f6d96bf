# The backup-reader fuzz target runs as a test over its seed corpus; a libFuzzer build compiles the
# same source with APOTHIX_LIBFUZZER.
target_sources(test_backup_fuzz PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/parse_blob_fuzz.cpp)
