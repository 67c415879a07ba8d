# Debian packages (make package): the "runtime" component becomes
# korvan-suite (programs, libraries, plug-ins, quill-task, keymap data,
# Python modules, manual pages), the "dev" component korvan-suite-dev
# (headers, pkg-config files, the unversioned library links). Both install
# under /usr.
#
# And the checks of the installed tree and of the packages.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvan-suite)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "korvan suite developers <korvan-suite@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Rule-extension plug-ins with the kvrule host, and small Linux tools")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME korvan-suite)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Rule-extension plug-ins with the kvrule host, and small Linux tools\n kvrule and its plug-ins, unflatten, nop, dirweigh, weavecli-compile-keymap,\n weavecli-how-to-type and jobrun, their libraries, the keymap data and the\n Python extension modules.")
# The libraries' own dependencies come from dpkg-shlibdeps; the Python
# modules are built for this interpreter version only.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
math(EXPR kv_python_next "${Python3_VERSION_MINOR} + 1")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
  "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${kv_python_next})")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "tk8.6")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "slurm-client")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME korvan-suite-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Development files of the korvan suite\n Headers and pkg-config files of libkorvan, liblantor_conntrack, libnodix,\n libkeyweave, libquill and libvesper.")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "pkg-config, libevent-dev")

include(CPack)

# ---- Checks -----------------------------------------------------------------

# Only a build of every component installs everything the checks expect.
if(NOT COMPONENTS)
  # Installs into a temporary DESTDIR, copies the installed tree elsewhere and
  # runs every program and imports every module from the copy, with an
  # environment that cannot reach the build tree.
  add_test(NAME install.tree
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/tests/check_install.sh
            ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/install-check
            ${CMAKE_INSTALL_PREFIX} ${KV_PYTHON_INSTALL_DIR} ${Python3_EXECUTABLE})
  # Builds the two packages and installs them into a throw-away root.
  add_test(NAME install.package
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/tests/check_package.sh
            ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/package-check)
  set_tests_properties(install.tree install.package PROPERTIES LABELS install)
  if(SANITIZE)
    # The interpreter is not instrumented (see PythonModules.cmake).
    set_tests_properties(install.tree install.package PROPERTIES ENVIRONMENT "KV_PYTHON_PRELOAD=${_asan}:${_ubsan}")
  endif()
endif()
