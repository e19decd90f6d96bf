# Options every target links: language level, warnings, Qt string hygiene.
add_library(apothix_options INTERFACE)
target_compile_features(apothix_options INTERFACE cxx_std_20)
target_compile_options(apothix_options INTERFACE
    -Wall -Wextra -Wpedantic -Woverloaded-virtual -Wnon-virtual-dtor)
target_compile_definitions(apothix_options INTERFACE
    QT_USE_QSTRINGBUILDER QT_NO_CAST_TO_ASCII QT_NO_CAST_FROM_BYTEARRAY)

# ThreadSanitizer builds: every program takes the clone() shim that lets QProcess start
# programs under the sanitizer (why in the file).
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
    target_sources(apothix_options INTERFACE
        $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${CMAKE_CURRENT_LIST_DIR}/sanitizer/tsan_clone.cpp>)
endif()
