# Installation layout and the Debian package (CPack). `bash scripts/package.sh` builds it.
include(GNUInstallDirs)

set(APOTHIX_INSTALL_PREFIX "/usr" CACHE STRING "Prefix the Debian package installs under")
set(APOTHIX_APP_ID "dz.apothix.Apothix")
# The installed executable recognises itself by its directory and then keeps its data per user.
set_property(SOURCE src/config.cpp APPEND PROPERTY COMPILE_DEFINITIONS
             APOTHIX_INSTALL_BINDIR="${APOTHIX_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")

install(TARGETS apothix apothix-admin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT apothix)
install(FILES assets/linux/${APOTHIX_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT apothix)
string(TIMESTAMP APOTHIX_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(assets/linux/${APOTHIX_APP_ID}.metainfo.xml
               ${CMAKE_BINARY_DIR}/packaging/${APOTHIX_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${APOTHIX_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT apothix)
foreach(size 16 24 32 48 64 128 256 512)
    install(FILES assets/icons/apothix-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ${APOTHIX_APP_ID}.png COMPONENT apothix)
endforeach()
install(FILES assets/icons/apothix.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${APOTHIX_APP_ID}.svg COMPONENT apothix)

foreach(page apothix apothix-admin)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/${page}.1.gz
                       COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/${page}.1 > ${CMAKE_BINARY_DIR}/packaging/${page}.1.gz
                       DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${page}.1 VERBATIM)
    list(APPEND APOTHIX_MAN_PAGES ${CMAKE_BINARY_DIR}/packaging/${page}.1.gz)
endforeach()
add_custom_target(apothix_man_pages ALL DEPENDS ${APOTHIX_MAN_PAGES})
install(FILES ${APOTHIX_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT apothix)

# Debian's documentation files: the copyright and a compressed changelog.
set(APOTHIX_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/apothix)
install(FILES packaging/copyright DESTINATION ${APOTHIX_DOC_DIR} COMPONENT apothix)
string(TIMESTAMP APOTHIX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                   COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                   DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(apothix_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${APOTHIX_DOC_DIR} COMPONENT apothix)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME apothix)
set(CPACK_PACKAGE_VENDOR "Apothix")
set(CPACK_PACKAGE_CONTACT "Apothix support <support@apothix.dz>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${APOTHIX_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL apothix)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_APOTHIX_PACKAGE_NAME apothix)
set(CPACK_DEBIAN_APOTHIX_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_APOTHIX_PACKAGE_SECTION misc)
# Beyond the libraries dpkg-shlibdeps finds: the window-system plugins, Qt's own translations and the
# fonts the interface texts need.
set(CPACK_DEBIAN_APOTHIX_PACKAGE_DEPENDS
    "qt6-qpa-plugins, qt6-translations-l10n, fonts-noto-color-emoji, fonts-dejavu-core")
set(CPACK_DEBIAN_APOTHIX_PACKAGE_RECOMMENDS "tesseract-ocr-fra")
set(CPACK_COMPONENT_APOTHIX_DESCRIPTION
    "pharmacy management: point of sale, stock by lot, third-party payers
Apothix runs the counter of a retail pharmacy: a keyboard-driven point of
sale that records the customer's share and the third-party payer's share
(CHIFA card, CASNOS, mutual, military fund) apart, the catalogue with stock
by lot dispensed earliest expiry first, suppliers and their invoices,
clients, prescriptions, debts, refunds and cash shifts, in one local
SQLite database.

The package holds the desktop program and the apothix-admin tool.")
include(CPack)
