# kvrule as a command: its version, and the cases that need no plug-in
# (rule entries, verdicts, rule files, the help text).  Cases with plug-ins
# live with their groups under extensions/.

set(kv_cli_dir ${CMAKE_CURRENT_BINARY_DIR}/cli-cases)
set(kv_cli_runner ${CMAKE_SOURCE_DIR}/extensions/testing/RunCliCase.cmake)

# kvrule_cli_case(<name> [EXIT <code>] [STDOUT <text>] [STDERR <text>] ARGS <arguments>...)
function(kvrule_cli_case name)
  cmake_parse_arguments(PARSE_ARGV 1 CASE "" "EXIT;STDOUT;STDERR" "ARGS")
  if(NOT DEFINED CASE_EXIT)
    set(CASE_EXIT 0)
  endif()
  string(REPLACE ";" "\n" args_text "${CASE_ARGS}")
  file(WRITE ${kv_cli_dir}/${name}.args "${args_text}\n")
  set(defs -DKVRULE=$<TARGET_FILE:kvrule> -DARGS_FILE=${kv_cli_dir}/${name}.args -DEXPECT_EXIT=${CASE_EXIT})
  foreach(stream IN ITEMS STDOUT STDERR)
    if(DEFINED CASE_${stream})
      string(TOLOWER ${stream} suffix)
      file(WRITE ${kv_cli_dir}/${name}.${suffix} "${CASE_${stream}}")
      list(APPEND defs -D${stream}_FILE=${kv_cli_dir}/${name}.${suffix})
    endif()
  endforeach()
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} ${defs} -P ${kv_cli_runner})
endfunction()

# ---- Entry parts and verdicts: print, save, translation, round trip ----------

kvrule_cli_case(kvrule.entry-ipv4
  ARGS --check-roundtrip --show=print,save,translate
       -s 10.1.2.3/8 ! -d 192.0.2.1 -i eth+ ! -o eth1 -j ACCEPT
  STDOUT "print: src:10.0.0.0/8 dst:!192.0.2.1 in:eth+ out:!eth1 verdict:ACCEPT
save: -s 10.0.0.0/8 ! -d 192.0.2.1/32 -i eth+ ! -o eth1 -j ACCEPT
translate: iifname \"eth*\" oifname != \"eth1\" ip saddr 10.0.0.0/8 ip daddr != 192.0.2.1 accept
")
kvrule_cli_case(kvrule.entry-ipv6-and-dotted-mask
  ARGS -6 --check-roundtrip --show=save,translate
       --source 2001:db8::1/32 --destination ::1 --in-interface lo -j RETURN
  STDOUT "save: -s 2001:db8::/32 -d ::1/128 -i lo -j RETURN
translate: iifname \"lo\" ip6 saddr 2001:db8::/32 ip6 daddr ::1 return
")
kvrule_cli_case(kvrule.entry-mask-not-a-prefix
  ARGS --check-roundtrip --show=save,translate ! -s 10.9.8.7/255.0.255.0 -j DROP
  STDOUT "save: ! -s 10.0.8.0/255.0.255.0 -j DROP
translate: ip saddr & 255.0.255.0 != 10.0.8.0 drop
")
# A protocol without a match that implies it is tested in the entry; an
# inverted one always is.  A user chain is jumped to; QUEUE is queue 0.
kvrule_cli_case(kvrule.protocol-and-chain
  ARGS --check-roundtrip --show=print,save,translate ! -p udp -j my-chain
  STDOUT "print: jump:my-chain
save: ! -p udp -j my-chain
translate: ip protocol != udp jump my-chain
")
kvrule_cli_case(kvrule.queue-ipv6 ARGS -6 --show=translate -p tcp -j QUEUE
  STDOUT "translate: meta l4proto tcp queue num 0\n")
# Rules that test every address or interface test nothing; inverted, they
# match no packet and have no translation.
kvrule_cli_case(kvrule.entry-match-everything ARGS --check-roundtrip --show=save,translate -s 0.0.0.0/0 -i + -p all
  STDOUT "save: -i + -p all\ntranslate:\n")
kvrule_cli_case(kvrule.entry-match-nothing ARGS --check-roundtrip --show=save,translate ! -s 1.2.3.4/0
  STDOUT "save: ! -s 0.0.0.0/0\ntranslate: untranslatable\n")
kvrule_cli_case(kvrule.entry-wildcard-inverted ARGS --show=translate ! -o +
  STDOUT "translate: untranslatable\n")

# ---- Refusals ------------------------------------------------------------------

kvrule_cli_case(kvrule.entry-refusals.hostname EXIT 2 ARGS -s localhost
  STDERR "kvrule: \"-s\": \"localhost\" is not a numeric IPv4 address (names are not looked up)\n")
kvrule_cli_case(kvrule.entry-refusals.family EXIT 2 ARGS -4 -d 2001:db8::1
  STDERR "kvrule: \"-d\": \"2001:db8::1\" is not a numeric IPv4 address (names are not looked up)\n")
kvrule_cli_case(kvrule.entry-refusals.mask EXIT 2 ARGS -6 -s ::1/129
  STDERR "kvrule: \"-s\": bad mask \"129\" (a prefix length 0-128 or an IPv6 mask)\n")
kvrule_cli_case(kvrule.entry-refusals.twice EXIT 2 ARGS -i eth0 --in-interface eth1
  STDERR "kvrule: only one \"-i\" allowed\n")
kvrule_cli_case(kvrule.entry-refusals.interface EXIT 2 ARGS -o eth+0
  STDERR "kvrule: Invalid interface name `eth+0'\n")
kvrule_cli_case(kvrule.entry-refusals.interface-quote EXIT 2 ARGS -o "a\"b"
  STDERR "kvrule: \"-o\": invalid interface name \"a\"b\"\n")
kvrule_cli_case(kvrule.entry-refusals.missing EXIT 2 ARGS -j DROP -s
  STDERR "kvrule: \"-s\" requires an address\n")
kvrule_cli_case(kvrule.entry-refusals.bridge EXIT 2 ARGS --bridge -i eth0
  STDERR "kvrule: \"-i\" is not available for bridge rules\n")
kvrule_cli_case(kvrule.verdict-refusals.options EXIT 2 ARGS -j ACCEPT --reject-with x
  STDERR "kvrule: \"-j ACCEPT\" takes no options (\"--reject-with\")\n")
kvrule_cli_case(kvrule.verdict-refusals.family EXIT 2 ARGS --arp -j QUEUE
  STDERR "kvrule: QUEUE is no verdict of arp rules\n")
kvrule_cli_case(kvrule.verdict-refusals.chain-name EXIT 2 ARGS -j "bad/name"
  STDERR "kvrule: \"bad/name\" is neither a target nor a chain name (letters, digits, _ - ., at most 28 characters)\n")
kvrule_cli_case(kvrule.verdict-refusals.two EXIT 2 ARGS -j DROP -j ACCEPT
  STDERR "kvrule: only one target (\"-j\") per rule\n")

# ---- Rule files --------------------------------------------------------------------

# Messages name the file as given and the line; the rules before the bad
# one are listed, each after its input line.
set(kv_cli_rules ${kv_cli_dir}/entry.rules)
file(WRITE ${kv_cli_rules} "# entry parts\n-s 192.0.2.0/24 -j ACCEPT\n\n  ! -i eth0   -j DROP  \n-s 10.0.0.0/33\n")
kvrule_cli_case(kvrule.file-line-and-echo EXIT 2
  ARGS --show=rule,save --file ${kv_cli_rules}
  STDOUT "rule: -s 192.0.2.0/24 -j ACCEPT
save: -s 192.0.2.0/24 -j ACCEPT
rule: ! -i eth0   -j DROP
save: ! -i eth0 -j DROP
"
  STDERR "kvrule: ${kv_cli_rules}:5: \"-s\": bad mask \"33\" (a prefix length 0-32 or an IPv4 mask)\n")
kvrule_cli_case(kvrule.file-directory EXIT 1 ARGS --file ${CMAKE_CURRENT_SOURCE_DIR}/tests
  STDOUT "" STDERR "kvrule: cannot read ${CMAKE_CURRENT_SOURCE_DIR}/tests: Is a directory\n")
kvrule_cli_case(kvrule.file-missing EXIT 1 ARGS --file ${kv_cli_dir}/no-such.rules
  STDERR "kvrule: cannot open ${kv_cli_dir}/no-such.rules: No such file or directory\n")
# A file that opens but cannot be read is an error, not an empty rule file.
kvrule_cli_case(kvrule.file-unreadable EXIT 1 ARGS --file /proc/self/mem
  STDOUT "" STDERR "kvrule: error reading /proc/self/mem: Input/output error\n")

# ---- Help and version --------------------------------------------------------------

# Every option of the tool is documented in the help text.
set(kv_help_words -n --numeric --entry --revision --escape-quotes --plugin-dir --check-roundtrip
    --show=FORMS "rule " "blob " "print " "save " "translate " --match-blob --target-blob
    --list --file --h-length "--option ! value" KORVAN_PLUGIN_DIR --version
    --protocol --source --destination --in-interface --out-interface ACCEPT QUEUE CONTINUE)
file(WRITE ${kv_cli_dir}/check-help.cmake "
execute_process(COMMAND \${KVRULE} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR \"kvrule --help: exit status \${rc}\")
endif()
string(REPLACE \"|\" \";\" words \"\${WORDS}\")
foreach(word IN LISTS words)
  string(FIND \"\${help}\" \"\${word}\" at)
  if(at LESS 0)
    message(FATAL_ERROR \"the help text does not mention \\\"\${word}\\\"\")
  endif()
endforeach()
")
string(REPLACE ";" "|" kv_help_arg "${kv_help_words}")
add_test(NAME kvrule.help-documents-every-option
  COMMAND ${CMAKE_COMMAND} -DKVRULE=$<TARGET_FILE:kvrule> "-DWORDS=${kv_help_arg}" -P ${kv_cli_dir}/check-help.cmake)
kvrule_cli_case(kvrule.version ARGS --version
  STDOUT "kvrule (korvan suite) ${CMAKE_PROJECT_VERSION}\n")
