# LTLOG and LTQUEUE through kvrule: exact listings, messages and exit codes.

# ---- LTLOG ----------------------------------------------------------------------

kv_add_cli_test(LTLOG.listing
  ARGS --check-roundtrip --show=blob,print,save,translate
       -j LTLOG --ltlog-group 5 --ltlog-prefix "a b" --ltlog-size 128 --ltlog-threshold 3
  STDOUT "blob: 70004c544c4f47000000000000000000000000000000000000000000000000008000000005000300010000006120620000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000
print: ltlog-prefix  \"a b\" ltlog-group 5 ltlog-size 128 ltlog-threshold 3
save: -j LTLOG --ltlog-prefix  \"a b\" --ltlog-group 5 --ltlog-size 128 --ltlog-threshold 3
translate: log prefix \"a b\" snaplen 128 queue-threshold 3 group 5 
")

# Group 0 is neither printed nor saved, but always translated.
kv_add_cli_test(LTLOG.no-options
  ARGS --check-roundtrip --show=print,save,translate -j LTLOG
  STDOUT "print:\nsave: -j LTLOG\ntranslate: log group 0 \n")

kv_add_cli_test(LTLOG.range-warning
  ARGS --show=save,translate -j LTLOG --ltlog-range 128
  STDOUT "save: -j LTLOG --ltlog-range 128\ntranslate: log group 0 \n"
  STDERR "warn: --ltlog-range has never worked and is no longer supported, please use --ltlog-size insted\n")

kv_add_cli_test(LTLOG.range-with-size EXIT 2 ARGS -j LTLOG --ltlog-range 1 --ltlog-size 2)

kv_add_cli_test(LTLOG.escape-quotes
  ARGS --escape-quotes --show=translate -j LTLOG --ltlog-prefix "say \"hi\""
  STDOUT "translate: log prefix \\\"say \\\"hi\\\"\\\" group 0 \n")

kv_add_cli_test(LTLOG.help ARGS -j LTLOG --help
  STDOUT "LTLOG target options:
 --ltlog-group NUM\t\tNETLINK group used for logging
 --ltlog-range NUM\t\tThis option has no effect, use --ltlog-size
 --ltlog-size NUM\t\tNumber of bytes to copy
 --ltlog-threshold NUM\t\tMessage threshold of in-kernel queue
 --ltlog-prefix STRING\t\tPrefix string for log messages
")

# ---- LTQUEUE ----------------------------------------------------------------------

kv_add_cli_test(LTQUEUE.r3-balance-bypass-fanout
  ARGS --check-roundtrip --show=blob,print,save,translate
       -j LTQUEUE --queue-balance 0:3 --queue-bypass --queue-cpu-fanout
  STDOUT "blob: 28004c54515545554500000000000000000000000000000000000000000000030000040003000000
print: LTQUEUE balance 0:3 bypass cpu-fanout
save: -j LTQUEUE --queue-balance 0:3 --queue-bypass --queue-cpu-fanout
translate: queue num 0-3 bypass,fanout 
")

kv_add_cli_test(LTQUEUE.r3-fanout
  ARGS --show=translate -j LTQUEUE --queue-balance 0:3 --queue-cpu-fanout
  STDOUT "translate: queue num 0-3 fanout \n")

# Revision 0 has no range; --queue-bypass is accepted there and lost.
kv_add_revision_rules(LTQUEUE.r0-rules -4 ltqueue-r0.rules --revision LTQUEUE=0)
kv_add_cli_test(LTQUEUE.r0-no-balance EXIT 2 ARGS --revision LTQUEUE=0 -j LTQUEUE --queue-balance 1:2
  STDERR "kvrule: LTQUEUE target: --queue-balance not supported (kernel too old?)\n")

# Revision 1 stores the range but no flags; revision 2 the bypass flag only.
kv_add_cli_test(LTQUEUE.r1-rules
  STDIN_FILE ${CMAKE_CURRENT_SOURCE_DIR}/ltqueue-r12.rules
  ARGS --revision LTQUEUE=1 --check-roundtrip --show=blob,print,save,translate --file -
  STDOUT "blob: 28004c54515545554500000000000000000000000000000000000000000000010000010000000000
print: LTQUEUE num 0
save: -j LTQUEUE --queue-num 0
translate: queue num 0 
blob: 28004c54515545554500000000000000000000000000000000000000000000010000040000000000
print: LTQUEUE balance 0:3
save: -j LTQUEUE --queue-balance 0:3
translate: queue num 0-3 
blob: 28004c54515545554500000000000000000000000000000000000000000000010200020000000000
print: LTQUEUE balance 2:3
save: -j LTQUEUE --queue-balance 2:3
translate: queue num 2-3 
")
kv_add_cli_test(LTQUEUE.r2-rules
  STDIN_FILE ${CMAKE_CURRENT_SOURCE_DIR}/ltqueue-r12.rules
  ARGS --revision LTQUEUE=2 --check-roundtrip --show=blob,print,save,translate --file -
  STDOUT "blob: 28004c54515545554500000000000000000000000000000000000000000000020000010000000000
print: LTQUEUE num 0
save: -j LTQUEUE --queue-num 0
translate: queue num 0 
blob: 28004c54515545554500000000000000000000000000000000000000000000020000040001000000
print: LTQUEUE balance 0:3 bypass
save: -j LTQUEUE --queue-balance 0:3 --queue-bypass
translate: queue num 0-3 bypass
blob: 28004c54515545554500000000000000000000000000000000000000000000020200020001000000
print: LTQUEUE balance 2:3 bypass
save: -j LTQUEUE --queue-balance 2:3 --queue-bypass
translate: queue num 2-3 bypass
")

kv_add_cli_test(LTQUEUE.bad-range EXIT 2 ARGS -j LTQUEUE --queue-balance 7 STDERR "kvrule: Bad range \"7\"\n")
kv_add_cli_test(LTQUEUE.one-queue-range EXIT 2 ARGS -j LTQUEUE --queue-balance 5:5
  STDERR "kvrule: 5 should be less than 5\n")
kv_add_cli_test(LTQUEUE.range-too-wide EXIT 2 ARGS -j LTQUEUE --queue-balance 0:65535
  STDERR "kvrule: LTQUEUE target: --queue-balance 0:65535 spans more than 65535 queues\n")
kv_add_cli_test(LTQUEUE.fanout-needs-balance EXIT 2 ARGS -j LTQUEUE --queue-cpu-fanout)

kv_add_cli_test(LTQUEUE.r0-help ARGS --revision LTQUEUE=0 -j LTQUEUE --help
  STDOUT "LTQUEUE target options
  --queue-num value\t\tSend packet to QUEUE number <value>.
  \t\t                Valid queue numbers are 0-65535
")
kv_add_cli_test(LTQUEUE.r1-help ARGS --revision LTQUEUE=1 -j LTQUEUE --help
  STDOUT "LTQUEUE target options
  --queue-num value            Send packet to QUEUE number <value>.
                               Valid queue numbers are 0-65535
  --queue-balance first:last\tBalance flows between queues <value> to <value>.
")
kv_add_cli_test(LTQUEUE.r2-help ARGS --revision LTQUEUE=2 -j LTQUEUE --help
  STDOUT "LTQUEUE target options
  --queue-num value            Send packet to QUEUE number <value>.
                               Valid queue numbers are 0-65535
  --queue-balance first:last   Balance flows between queues <value> to <value>.
  --queue-bypass\t\tBypass Queueing if no queue instance exists.
  --queue-cpu-fanout\tUse current CPU (no hashing)
")
kv_add_cli_test(LTQUEUE.r3-help ARGS -j LTQUEUE --help
  STDOUT "LTQUEUE target options
  --queue-num value            Send packet to QUEUE number <value>.
                               Valid queue numbers are 0-65535
  --queue-balance first:last   Balance flows between queues <value> to <value>.
  --queue-bypass               Bypass Queueing if no queue instance exists.
  --queue-cpu-fanout\tUse current CPU (no hashing)
")
