# The Debian package (cmake --build build --target package): qx in /usr/bin,
# data under /var/lib/qx, settings in /etc/qx, a man page and a nightly
# systemd timer that stays disabled until the administrator enables it.
include(GNUInstallDirs)

install(TARGETS qx RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/qx.yml DESTINATION /etc/qx)
install(DIRECTORY DESTINATION /var/lib/qx
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/qx-scan.service ${PROJECT_SOURCE_DIR}/packaging/qx-scan.timer
        DESTINATION /lib/systemd/system)

# Man pages and the changelog are shipped compressed, reproducibly (-n).
set(QX_MAN_GZ ${CMAKE_BINARY_DIR}/packaging/qx.1.gz)
set(QX_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${QX_MAN_GZ}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
                   COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/qx.1 > ${QX_MAN_GZ}
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/qx.1 VERBATIM)
add_custom_command(OUTPUT ${QX_CHANGELOG_GZ}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
                   COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${QX_CHANGELOG_GZ}
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(qx_package_docs ALL DEPENDS ${QX_MAN_GZ} ${QX_CHANGELOG_GZ})
# Built with qx, so that packaging a tree built for qx alone finds them.
add_dependencies(qx qx_package_docs)
install(FILES ${QX_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${QX_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME qx)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qx)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "qx maintainers <qx@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web-shell scanner for Linux servers")
set(CPACK_PACKAGE_DESCRIPTION
    "qx walks web roots and classifies every file as web shell, suspicious or\nclean with built-in compiled rules, fuzzy hashes and script decoders.\nIt stores findings in SQLite, exports CSV and JSON and can log to syslog.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The decoding child loads the embedded decoder module, which links libphp
# and libseccomp; dpkg-shlibdeps cannot see inside the executable.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libphp8.2-embed, libseccomp2")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles)
# Files outside the prefix (/etc, /var, /lib) are meant, not a mistake.
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
