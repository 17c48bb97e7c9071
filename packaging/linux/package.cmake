# The Debian package: `cmake --build build --target package` builds the program alone and writes
# tessmerel-desktop_<version>_<architecture>.deb into the build folder. It holds what the
# install rules put under /usr (the program and its web-process extension stripped), depends on
# the libraries they link as dpkg-shlibdeps finds them, and refreshes the desktop database and
# the icon cache after install and removal (debian/postinst, debian/postrm).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessmerel-desktop)
set(CPACK_PACKAGE_VENDOR Tessmerel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tessmerel <desktop@tessmerel.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tessmerel workbench on the desktop")
# Lines of at most 80 characters, as Debian reads an extended description.
set(CPACK_PACKAGE_DESCRIPTION
    "A desktop window over the local Tessmerel workbench served by the tessmerel\ncommand-line tool. It opens tessmerel:// links.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Only the files; the desktop database is refreshed by the post-install where the package lands.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tessmerel.dev")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl and libsodium are loaded by the updater when it first needs them (dlopen), so
# dpkg-shlibdeps does not see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libsodium23")
# Workbenches on other machines are reached through the ssh client.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "openssh-client")
# The same refresh after install and after removal, from one template.
set(PURPOSE "Makes the desktop entry the known handler of tessmerel:// links and shows its icons.")
set(ACTIONS "configure")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/debian/refresh-caches.in ${CMAKE_CURRENT_BINARY_DIR}/debian/postinst @ONLY)
set(PURPOSE "Forgets the removed desktop entry and its icons.")
set(ACTIONS "remove|purge")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/debian/refresh-caches.in ${CMAKE_CURRENT_BINARY_DIR}/debian/postrm @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/debian/postinst ${CMAKE_CURRENT_BINARY_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack's own `package` target builds everything first, the tests and the benchmarks too. Its
# configuration is written under another name, so that CPack adds no such target, and `package`
# is ours: it builds what the package carries (the program, whose pages are compiled into it, the
# writer of its log file and its web-process extension) and runs CPack on it. (An older configure's CPackConfig.cmake in the build folder would make CPack's
# target come back.)
set(CPACK_OUTPUT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackConfig.cmake)
include(CPack)
file(REMOVE ${PROJECT_BINARY_DIR}/CPackConfig.cmake)
add_custom_target(package
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CPACK_OUTPUT_CONFIG_FILE}
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "Making the Debian package"
  USES_TERMINAL VERBATIM)
if(installed_program)
  add_dependencies(package ${installed_program} tessmerel-log tessmerel-web-process)
endif()
