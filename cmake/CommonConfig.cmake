# Options every target links: language level, warnings, Qt string hygiene.
add_library(apothix_options INTERFACE)
target_compile_features(apothix_options INTERFACE cxx_std_20)
target_compile_options(apothix_options INTERFACE
    -Wall -Wextra -Wpedantic -Woverloaded-virtual -Wnon-virtual-dtor)
target_compile_definitions(apothix_options INTERFACE
    QT_USE_QSTRINGBUILDER QT_NO_CAST_TO_ASCII QT_NO_CAST_FROM_BYTEARRAY)
