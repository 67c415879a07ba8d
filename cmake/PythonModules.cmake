# Helpers for the Python extension modules and the Python stand-ins.
#
# Every module is built into ${PY_OUTPUT_DIR} (a package folder below it
# where the module belongs to a package), so one PYTHONPATH entry finds
# all of them. Tests run Debian's interpreter under pytest through CTest.
# The install mirrors that folder into ${KV_PYTHON_INSTALL_DIR} (see
# InstallLayout.cmake).

find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter Development.Module)
set(PY_OUTPUT_DIR ${CMAKE_BINARY_DIR}/python)

# py_add_module(<target> MODULE <name> [OUTPUT_DIR <dir>] SOURCES ... [LIBS ...])
# Builds the extension module <name> (file <name>.<soabi>.so) into <dir>,
# which defaults to ${PY_OUTPUT_DIR}.
function(py_add_module target)
  cmake_parse_arguments(A "" "MODULE;OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
  if(NOT A_OUTPUT_DIR)
    set(A_OUTPUT_DIR ${PY_OUTPUT_DIR})
  endif()
  Python3_add_library(${target} MODULE WITH_SOABI ${A_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${A_MODULE}
    LIBRARY_OUTPUT_DIRECTORY ${A_OUTPUT_DIR}
    KV_PYTHON_MODULE ON)
  file(RELATIVE_PATH rel ${PY_OUTPUT_DIR} ${A_OUTPUT_DIR})
  install(TARGETS ${target} LIBRARY DESTINATION ${KV_PYTHON_INSTALL_DIR}/${rel} COMPONENT runtime)
  if(A_LIBS)
    target_link_libraries(${target} PRIVATE ${A_LIBS})
  endif()
endfunction()

# py_copy_package(<target> SOURCE_DIR <dir> DEST <subdir>)
# Mirrors a folder of pure-Python files into ${PY_OUTPUT_DIR}/<subdir>.
function(py_copy_package target)
  cmake_parse_arguments(A "" "SOURCE_DIR;DEST" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${A_SOURCE_DIR} ${A_SOURCE_DIR}/*.py)
  set(outputs)
  foreach(f IN LISTS files)
    set(out ${PY_OUTPUT_DIR}/${A_DEST}/${f})
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${A_SOURCE_DIR}/${f} ${out}
      DEPENDS ${A_SOURCE_DIR}/${f})
    list(APPEND outputs ${out})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
  install(DIRECTORY ${A_SOURCE_DIR}/ DESTINATION ${KV_PYTHON_INSTALL_DIR}/${A_DEST} COMPONENT runtime
    FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
endfunction()

# Under the sanitizers the interpreter itself is not instrumented, so the
# runtime has to be preloaded; the interpreter's own leaks are not ours.
set(PY_TEST_ENV "PYTHONPATH=${PY_OUTPUT_DIR}" "PYTHONDONTWRITEBYTECODE=1")
if(SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE _asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
    OUTPUT_VARIABLE _ubsan OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND PY_TEST_ENV "LD_PRELOAD=${_asan}:${_ubsan}"
    "ASAN_OPTIONS=detect_leaks=0" "PY_SANITIZED=1")
endif()

# py_add_test(<name> <path> [ENV VAR=value...])
# Runs pytest over a test file or folder.
function(py_add_test name path)
  cmake_parse_arguments(A "" "" "ENV" ${ARGN})
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${path})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${PY_TEST_ENV};${A_ENV}")
endfunction()
