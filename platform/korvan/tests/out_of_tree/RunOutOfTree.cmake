# Installs the suite (runtime: the host library and kvrule; dev: the header
# and the pkg-config file) into a private prefix, builds SOURCE there as a
# plug-in with the flags pkg-config gives for "korvan", and has the
# installed kvrule load it.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
foreach(component runtime dev)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component ${component}
    RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "installing the ${component} component failed")
  endif()
endforeach()

set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs korvan
  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know korvan")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")

# The plug-in must not see this source tree: only what was installed.
set(plugins ${WORK_DIR}/plugins)
file(MAKE_DIRECTORY ${plugins})
execute_process(COMMAND ${CC} -std=c11 -Wall -Wextra -Werror -shared -fPIC -o ${plugins}/libkv_hello.so
                        ${SOURCE} ${flags}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the plug-in failed:\n${err}")
endif()

set(ENV{KORVAN_PLUGIN_DIR} ${plugins})
set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)
execute_process(COMMAND ${prefix}/bin/kvrule --check-roundtrip --show=print,save -m hello --greeting 7
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
set(expected "print: hello 7\nsave: -m hello --greeting 7\n")
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "kvrule with the out-of-tree plug-in: status ${rc}\n${out}${err}")
endif()
