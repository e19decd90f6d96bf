# Fuzz targets: every fuzz/*_fuzz.cpp. test_fuzz_corpus runs them all over their seed corpus in
# data/fuzz/<name>/ and mutations of it; with APOTHIX_FUZZERS (a clang build, scripts/fuzz.sh) each
# also becomes a libFuzzer executable fuzz/<name> in the build tree.
file(GLOB APOTHIX_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
target_sources(test_backup_fuzz PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/parse_blob_fuzz.cpp)
target_sources(test_fuzz_corpus PRIVATE ${APOTHIX_FUZZ_SOURCES})

option(APOTHIX_FUZZERS "Build the libFuzzer executables (clang)" OFF)
if(APOTHIX_FUZZERS)
    add_custom_target(fuzzers)
    foreach(src ${APOTHIX_FUZZ_SOURCES})
        get_filename_component(n ${src} NAME_WE)
        string(REGEX REPLACE "_fuzz$" "" n ${n})
        add_executable(fuzz_${n} ${src})
        target_compile_definitions(fuzz_${n} PRIVATE APOTHIX_LIBFUZZER)
        target_include_directories(fuzz_${n} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
        target_link_libraries(fuzz_${n} PRIVATE apothix_core)
        target_link_options(fuzz_${n} PRIVATE -fsanitize=fuzzer)
        set_target_properties(fuzz_${n} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz
                                                   OUTPUT_NAME ${n})
        add_dependencies(fuzzers fuzz_${n})
    endforeach()
endif()
