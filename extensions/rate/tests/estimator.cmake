# rateest match and RATEEST target through kvrule: exact listings, messages
# and exit codes.

# ---- rateest ------------------------------------------------------------------------

kv_add_cli_test(rateest.absolute-bytes
  ARGS --check-roundtrip --show=blob,print,save,translate -m rateest --rateest e1 --rateest-gt --rateest-bps 1mbit
  STDOUT "blob: 6800726174656573740000000000000000000000000000000000000000000000653100000000000000000000000000000000000000000000000000000000000012000300000000000000000048e80100000000000000000000000000000000000000000000000000
print: rateest match e1 bps 1000Kbit gt
save: -m rateest --rateest e1 --rateest-gt --rateest-bps 1000Kbit
translate: untranslatable
")

# A rate option directly followed by another option takes no value.
kv_add_cli_test(rateest.optional-value
  ARGS --check-roundtrip --show=print,save -m rateest --rateest e1 --rateest-pps ! --rateest-lt
  STDOUT "print: rateest match e1 pps ! lt 0\nsave: -m rateest --rateest e1 ! --rateest-lt --rateest-pps 0\n")

# Bytes and packets together save the relation once for each.
kv_add_cli_test(rateest.relative-both
  ARGS --check-roundtrip --show=print,save -m rateest --rateest1 a --rateest2 b --rateest-bps --rateest-pps --rateest-eq
  STDOUT "print: rateest match a bps pps eq b bps pps
save: -m rateest --rateest1 a --rateest-eq --rateest-bps --rateest-eq --rateest-pps --rateest2 b
")

kv_add_cli_test(rateest.delta
  ARGS --check-roundtrip --show=print,save
       -m rateest --rateest-delta --rateest e1 --rateest-bps1 8kbit --rateest-bps2 2gbit --rateest-gt
  STDOUT "print: rateest match e1 delta bps 8000bit 2000Mbit gt
save: -m rateest --rateest-delta --rateest e1 --rateest-bps1 8000bit --rateest-gt --rateest-bps2 2000Mbit
")

kv_add_cli_test(rateest.no-relation EXIT 2 ARGS -m rateest --rateest e1 --rateest-bps 1mbit
  STDERR "kvrule: rateest match: you need to specify --rateest-lt, --rateest-gt or --rateest-eq\n")
kv_add_cli_test(rateest.no-flags EXIT 2 ARGS -m rateest
  STDERR "kvrule: rateest match: you need to specify some flags\n")
kv_add_cli_test(rateest.bad-rate EXIT 2 ARGS -m rateest --rateest e1 --rateest-bps 10mbps2 --rateest-gt
  STDERR "kvrule: rateest: could not parse rate `10mbps2'\n")
kv_add_cli_test(rateest.rate-too-large EXIT 2 ARGS -m rateest --rateest e1 --rateest-bps 40gbit --rateest-gt
  STDERR "kvrule: rateest: could not parse rate `40gbit'\n")
kv_add_cli_test(rateest.bad-pps EXIT 2 ARGS -m rateest --rateest e1 --rateest-pps 1k --rateest-gt
  STDERR "kvrule: rateest: could not parse pps `1k'\n")
kv_add_cli_test(rateest.relation-twice EXIT 2 ARGS -m rateest --rateest e1 --rateest-pps ! --rateest-gt --rateest-gt
  STDERR "kvrule: rateest: can't specify lt/gt/eq twice\n")

# A stored rule without a relation cannot be listed: status 1, with a message.
kv_add_cli_test(rateest.stored-no-relation EXIT 1 ARGS --show=save
  --match-blob 6800726174656573740000000000000000000000000000000000000000000000653100000000000000000000000000000000000000000000000000000000000012000000000000000000000048e80100000000000000000000000000000000000000000000000000
  STDERR "kvrule: rateest match: unknown relation 0\n")

kv_add_cli_test(rateest.help ARGS -m rateest --help
  STDOUT "rateest match options:
 --rateest1 name\t\tRate estimator name
 --rateest2 name\t\tRate estimator name
 --rateest-delta\t\tCompare difference(s) to given rate(s)
 --rateest-bps1 [bps]\t\tCompare bps
 --rateest-pps1 [pps]\t\tCompare pps
 --rateest-bps2 [bps]\t\tCompare bps
 --rateest-pps2 [pps]\t\tCompare pps
 [!] --rateest-lt\t\tMatch if rate is less than given rate/estimator
 [!] --rateest-gt\t\tMatch if rate is greater than given rate/estimator
 [!] --rateest-eq\t\tMatch if rate is equal to given rate/estimator
")

# ---- RATEEST ------------------------------------------------------------------------

kv_add_cli_test(RATEEST.listing
  ARGS --check-roundtrip --show=blob,print,save,translate
       -j RATEEST --rateest-name e1 --rateest-interval 250ms --rateest-ewmalog 0.5s
  STDOUT "blob: 400052415445455354000000000000000000000000000000000000000000000065310000000000000000000000000000fe010000000000000000000000000000
print: name e1 interval 250.0ms ewmalog 500.0ms
save: -j RATEEST --rateest-name e1 --rateest-interval 250.0ms --rateest-ewmalog 500.0ms
translate: untranslatable
")

# 8.000001s is 8000000.99...us, whose integer part is exactly 8s.
kv_add_cli_test(RATEEST.interval-8s
  ARGS --show=print -j RATEEST --rateest-name e1 --rateest-interval 8.000001s --rateest-ewmalog 100s
  STDOUT "print: name e1 interval 8.0s ewmalog 64.0s\n")
kv_add_cli_test(RATEEST.interval-too-large EXIT 2
  ARGS -j RATEEST --rateest-name e1 --rateest-interval 8000001 --rateest-ewmalog 100s
  STDERR "kvrule: RATEEST: interval value is too large\n")
kv_add_cli_test(RATEEST.ewmalog-too-small EXIT 2
  ARGS -j RATEEST --rateest-name e1 --rateest-interval 250ms --rateest-ewmalog 100ms
  STDERR "kvrule: RATEEST: ewmalog value is out of range\n")
kv_add_cli_test(RATEEST.bad-interval EXIT 2
  ARGS -j RATEEST --rateest-name e1 --rateest-interval 1min --rateest-ewmalog 1s
  STDERR "kvrule: RATEEST: bad interval value \"1min\"\n")
kv_add_cli_test(RATEEST.ewmalog-beyond-32-bits EXIT 2
  ARGS -j RATEEST --rateest-name e1 --rateest-interval 1s --rateest-ewmalog 4295s
  STDERR "kvrule: RATEEST: bad ewmalog value \"4295s\"\n")
kv_add_cli_test(RATEEST.name-required EXIT 2 ARGS -j RATEEST --rateest-interval 1s --rateest-ewmalog 4s)

# The averaging time of a large stored exponent, in full (8s x 2^30).
kv_add_cli_test(RATEEST.stored-large-ewmalog
  ARGS --show=print
  --target-blob 400052415445455354000000000000000000000000000000000000000000000065310000000000000000000000000000031e0000000000000000000000000000
  STDOUT "print: name e1 interval 8.0s ewmalog 8589934592.0s\n")

kv_add_cli_test(RATEEST.help ARGS -j RATEEST --help
  STDOUT "RATEEST target options:
  --rateest-name name\t\tRate estimator name
  --rateest-interval sec\tRate measurement interval in seconds
  --rateest-ewmalog value\tRate measurement averaging time constant
")

# A short interval with a long averaging time gives a weight whose time,
# written as the stored interval times 2^ewma_log, is more than a rule can
# give: refused, so that every stored rule's save text reads back.
kv_add_cli_test(RATEEST.saved-time-beyond-32-bits EXIT 2
  ARGS -j RATEEST --rateest-name slow --rateest-interval 9 --rateest-ewmalog 1000s
  STDERR "kvrule: RATEEST: ewmalog value is out of range\n")

# Rates that only delta compares are refused without it: the listing would
# leave them out, and the saved rule would read back to another payload.
kv_add_cli_test(rateest.first-rate-without-delta EXIT 2
  ARGS -m rateest --rateest e1 --rateest-bps1 9bit --rateest-lt
  STDERR "kvrule: rateest match: a rate after --rateest-bps1 or --rateest-pps1 needs --rateest-delta\n")
kv_add_cli_test(rateest.second-rate-of-two-without-delta EXIT 2
  ARGS -m rateest --rateest1 e1 --rateest2 e2 --rateest-pps2 5 --rateest-gt
  STDERR "kvrule: rateest match: a rate after --rateest-bps2 or --rateest-pps2 needs --rateest-delta when two estimators are compared\n")

# A stored estimator name that is no plain word is saved quoted.
kv_add_cli_test(rateest.name-with-quote ARGS --check-roundtrip --show=save
  -m rateest --rateest "it's" --rateest-lt --rateest-bps 8bit
  STDOUT "save: -m rateest --rateest \"it's\" --rateest-lt --rateest-bps 8bit\n")
