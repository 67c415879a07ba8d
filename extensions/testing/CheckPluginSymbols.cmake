# Fails unless PLUGIN exports exactly one dynamic symbol, the function EXPECTED.
execute_process(COMMAND nm -D --defined-only ${PLUGIN}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PLUGIN}: ${err}")
endif()
string(REGEX MATCHALL "[^\n]+" symbols "${out}")
list(LENGTH symbols count)
if(NOT count EQUAL 1 OR NOT out MATCHES " T ${EXPECTED}\n")
  message(FATAL_ERROR "${PLUGIN} must export only the function ${EXPECTED}; it exports:\n${out}")
endif()
