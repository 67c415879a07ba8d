# In-process plug-in tests and revision rule files, for every group.

# kv_plugin_harness: in-process GoogleTest support; loads the built plug-ins.
add_library(kv_plugin_harness INTERFACE)
target_include_directories(kv_plugin_harness INTERFACE ${KV_TESTING_DIR})
target_link_libraries(kv_plugin_harness INTERFACE kv_frame GTest::gtest_main)
target_compile_definitions(kv_plugin_harness INTERFACE KV_TEST_PLUGIN_DIR="${KV_PLUGIN_OUTPUT_DIR}")

# kv_add_plugin_gtest(<test-program> <source>... PLUGINS <plug-in>...)
function(kv_add_plugin_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 T "" "" "PLUGINS")
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE kv_plugin_harness)
  add_dependencies(${name} ${T_PLUGINS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

# kv_add_revision_rules(<test-name> <family-flag> <rules-file> [--revision NAME=R]...)
#   Builds, lists and round-trips a rule file with the given revisions, for
#   the older revisions that kvrule only picks when told to.
function(kv_add_revision_rules name family rules)
  add_test(NAME ${name}
    COMMAND kvrule ${family} -n --check-roundtrip --show=blob,print,save,translate ${ARGN}
            --file ${CMAKE_CURRENT_SOURCE_DIR}/${rules})
endfunction()

