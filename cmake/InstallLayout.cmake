# The installed layout (make install, make package), relative to the prefix:
#
#   bin/                         the programs
#   lib/                         the shared libraries with their SONAME links
#   lib/korvan/plugins/          the rule-extension plug-ins
#   lib/quill/quill-task         the task helper of jobrun's Slurm launcher
#   lib/pkgconfig/               one pkg-config file per library
#   lib/python3/dist-packages/   the Python modules, Vistan and tensil
#   include/                     the libraries' public headers
#   share/keyweave/              the keymap data
#   share/man/man1/              the manual pages
#
# Everything installed finds its neighbours relative to its own file: the
# programs and plug-ins through an $ORIGIN run path, kvrule its plug-ins
# and libkeyweave its data through the path of the running file.  So an
# installed tree can be moved or copied as a whole.
#
# Two install components: "runtime" (everything needed to run) and "dev"
# (headers, pkg-config files and the unversioned library links).

# One level below the prefix: the relocatable pkg-config files and the
# plug-in folder (lib/korvan/plugins) count on it.
set(CMAKE_INSTALL_LIBDIR lib CACHE PATH "Object code libraries (lib)")
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME runtime)

set(KV_PLUGIN_INSTALL_DIR lib/korvan/plugins)
set(KV_PYTHON_INSTALL_DIR lib/python3/dist-packages CACHE PATH
    "Where the Python modules and packages are installed, relative to the prefix")

# kv_origin_rpath(<var> <install-dir>)
#   Sets <var> to the run path that finds the libraries from a file
#   installed in <install-dir> (relative to the prefix): $ORIGIN/<relative>.
function(kv_origin_rpath var install_dir)
  file(RELATIVE_PATH rel ${CMAKE_INSTALL_PREFIX}/${install_dir} ${CMAKE_INSTALL_FULL_LIBDIR})
  if(rel STREQUAL "")
    set(${var} "$ORIGIN" PARENT_SCOPE)
  else()
    set(${var} "$ORIGIN/${rel}" PARENT_SCOPE)
  endif()
endfunction()

# kv_install_library(<target> DESCRIPTION <text> [HEADERS <file>...]
#                    [HEADER_DIR <subdir>] [REQUIRES <pkg-config names>]
#                    [REQUIRES_PRIVATE <names>] [LIBS_PRIVATE <flags>])
#   Installs a shared library (runtime: the versioned file and its SONAME
#   link; dev: the unversioned link), its public headers under
#   include/<subdir> (default: the target name) and a relocatable
#   pkg-config file named after the target.
function(kv_install_library target)
  cmake_parse_arguments(PARSE_ARGV 1 L "" "DESCRIPTION;HEADER_DIR" "HEADERS;REQUIRES;REQUIRES_PRIVATE;LIBS_PRIVATE")
  if(NOT L_HEADER_DIR)
    set(L_HEADER_DIR ${target})
  endif()
  install(TARGETS ${target}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
  if(L_HEADERS)
    install(FILES ${L_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${L_HEADER_DIR} COMPONENT dev)
  endif()
  get_target_property(version ${target} VERSION)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(extra "")
  if(L_REQUIRES)
    string(REPLACE ";" ", " text "${L_REQUIRES}")
    string(APPEND extra "Requires: ${text}\n")
  endif()
  if(L_REQUIRES_PRIVATE)
    string(REPLACE ";" ", " text "${L_REQUIRES_PRIVATE}")
    string(APPEND extra "Requires.private: ${text}\n")
  endif()
  if(L_LIBS_PRIVATE)
    string(REPLACE ";" " " text "${L_LIBS_PRIVATE}")
    string(APPEND extra "Libs.private: ${text}\n")
  endif()
  set(pc ${CMAKE_CURRENT_BINARY_DIR}/${target}.pc)
  # Written only when the text changes, so that a new configure rebuilds nothing.
  file(CONFIGURE OUTPUT ${pc} CONTENT [[
# Relocatable: the prefix is found from where this file is installed.
prefix=${pcfiledir}/../..
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@

Name: @target@
Description: @L_DESCRIPTION@
Version: @version@
@extra@Cflags: -I${includedir}
Libs: -L${libdir} -l@name@
]] @ONLY)
  install(FILES ${pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()

# kv_apply_install_rpaths(<dir>...)
#   Gives every program, shared library and plug-in defined in the folders
#   (and their subfolders) the run path of where it is installed: programs
#   bin/, shared libraries lib/, plug-ins lib/korvan/plugins; Python
#   modules and static programs (property KV_STATIC_PROGRAM) get none.
#   Called once from the top, after the components are added.
function(kv_apply_install_rpaths)
  kv_origin_rpath(bin_rpath ${CMAKE_INSTALL_BINDIR})
  kv_origin_rpath(lib_rpath ${CMAKE_INSTALL_LIBDIR})
  kv_origin_rpath(plugin_rpath ${KV_PLUGIN_INSTALL_DIR})
  get_property(plugins GLOBAL PROPERTY KV_PLUGINS)
  set(dirs ${ARGN})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      get_target_property(python ${t} KV_PYTHON_MODULE)
      get_target_property(static_program ${t} KV_STATIC_PROGRAM)
      if(python OR static_program)
        set_target_properties(${t} PROPERTIES INSTALL_RPATH "")
      elseif(t IN_LIST plugins)
        set_target_properties(${t} PROPERTIES INSTALL_RPATH "${plugin_rpath}")
      elseif(type STREQUAL "SHARED_LIBRARY")
        set_target_properties(${t} PROPERTIES INSTALL_RPATH "${lib_rpath}")
      elseif(type STREQUAL "EXECUTABLE" OR type STREQUAL "MODULE_LIBRARY")
        get_target_property(rpath ${t} INSTALL_RPATH)
        if(NOT rpath)
          set_target_properties(${t} PROPERTIES INSTALL_RPATH "${bin_rpath}")
        endif()
      endif()
    endforeach()
  endwhile()
endfunction()

# kv_label_tests(<dir> <label>...)
#   Labels every test of a folder and of all its subfolders (also the tests
#   that gtest_discover_tests finds at run time), for ctest -L <label>.
function(kv_label_tests dir)
  set(dirs ${dir})
  while(dirs)
    list(POP_FRONT dirs d)
    set_property(DIRECTORY ${d} APPEND PROPERTY LABELS ${ARGN})
    get_property(subdirs DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
  endwhile()
endfunction()
