# sctp, dccp, icmp, icmp6, ah, ecn and the IPv6 extension-header matches
# through kvrule: help texts, listings and exit codes.

kv_add_plugin_gtest(protocol_plugin_tests protocol_test.cpp
  PLUGINS libkv_sctp libkv_dccp libkv4_icmp libkv6_icmp6 libkv4_ah libkv6_ah libkv_ecn
          libkv6_dst libkv6_frag libkv6_hbh libkv6_ipv6header libkv6_mh libkv6_rt)

# ---- listings --------------------------------------------------------------------

kv_add_cli_test(sctp.payload-layout
  ARGS -m sctp ! --sport 1:2 --chunk-types any DATA:Be --show=blob
  STDOUT "blob: 480173637470000000000000000000000000000000000000000000000000000000000000010002000100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001000000000203ff0000ff0000ff000001000000050000000100000000000000
")
kv_add_cli_test(sctp.chunk-list
  ARGS -m sctp --dport 80 ! --chunk-types all DATA:iUbE,ABORT:T,FORWARD_TSN,ASCONF --show=print,save,translate
  STDOUT "print: sctp dpt:80 ! all DATA:iUbE,ABORT:T,FORWARD_TSN,ASCONF
save: -m sctp --dport 80 ! --chunk-types all DATA:iUbE,ABORT:T,FORWARD_TSN,ASCONF
translate: untranslatable
")
kv_add_cli_test(sctp.ports-translate
  ARGS -n -m sctp ! --dport 80 --sport 7: --show=print,save,translate
  STDOUT "print: sctp spts:7:65535 dpt:!80
save: -m sctp --sport 7:65535 ! --dport 80
translate: sctp sport 7-65535 dport != 80
")
kv_add_cli_test(dccp.types
  ARGS -m dccp ! --dccp-types sync,INVALID,request --show=blob,print,save,translate
  STDOUT "blob: 300064636370000000000000000000000000000000000000000000000000000000000000000000000400040001fd0000
print: dccp ! REQUEST,SYNC,INVALID
save: -m dccp ! --dccp-types REQUEST,SYNC,INVALID
translate: dccp type != {request, sync, 10-15}
")
kv_add_cli_test(icmp.forms
  ARGS -m icmp ! --icmp-type host-unr --show=blob,print,save,translate
  STDOUT "blob: 280069636d7000000000000000000000000000000000000000000000000000000301010100000000
print: icmp !host-unreachable
save: -m icmp ! --icmp-type 3/1
translate: untranslatable
")
kv_add_cli_test(icmp6.numeric
  ARGS -6 -n -m icmp6 --icmpv6-type 137 --show=print,save,translate
  STDOUT "print: ipv6-icmptype 137
save: -m icmp6 --icmpv6-type 137
translate: icmpv6 type nd-redirect
")
kv_add_cli_test(ipv6header.names
  ARGS -6 -m ipv6header --header ipv6-frag,hop-by-hop,esp --show=blob,print,save
  STDOUT "blob: 28006970763668656164657200000000000000000000000000000000000000009400000000000000
print: ipv6header flags:hop-by-hop,ipv6-frag,esp
save: -m ipv6header --header hop-by-hop,ipv6-frag,esp
")

# Without the protocol database's names, the header list falls back on the
# match's own: a private mount namespace hides /etc/protocols.
set(empty_protocols ${CMAKE_CURRENT_BINARY_DIR}/empty-protocols)
file(WRITE ${empty_protocols} "# no protocols\n")
add_test(NAME ipv6header.without-protocol-database
  COMMAND unshare -rm sh -c "mount --bind ${empty_protocols} /etc/protocols && $<TARGET_FILE:kvrule> -6 --check-roundtrip --show=print,save -m ipv6header --header hop,60,route,frag,auth,esp,none,prot; $<TARGET_FILE:kvrule> -6 -m ipv6header --header ipv6-opts; echo status=$?")
set_tests_properties(ipv6header.without-protocol-database PROPERTIES
  PASS_REGULAR_EXPRESSION "^print: ipv6header flags:hop-by-hop,dst,route,frag,auth,esp,none,protocol\nsave: -m ipv6header --header hop-by-hop,dst,route,frag,auth,esp,none,protocol\nkvrule: unknown header `ipv6-opts' specified\nstatus=2\n$")

# ---- refusals and their exit codes ----------------------------------------------------

kv_add_cli_test(sctp.second-word-missing EXIT 2 ARGS -m sctp --chunk-types any
  STDOUT "" STDERR "kvrule: --chunk-types requires two args\n")
kv_add_cli_test(sctp.bad-flag EXIT 2 ARGS -m sctp --chunk-types any ABORT:B
  STDERR "kvrule: Invalid flags for chunk type 6\n")
kv_add_cli_test(dccp.unknown-type EXIT 2 ARGS -m dccp --dccp-types DATA,PING
  STDERR "kvrule: Unknown DCCP type `PING'\n")
kv_add_cli_test(icmp.ambiguous EXIT 2 ARGS -m icmp --icmp-type echo
  STDERR "kvrule: Ambiguous ICMP type `echo': `echo-reply' or `echo-request'?\n")
kv_add_cli_test(icmp.missing-type EXIT 2 ARGS -m icmp
  STDERR "kvrule: icmp: option \"--icmp-type\" must be specified\n")
kv_add_cli_test(ecn.no-option EXIT 2 ARGS -m ecn
  STDERR "kvrule: ECN match: some option required\n")
kv_add_cli_test(rt.too-many-addresses EXIT 2
  ARGS -6 -m rt --rt-type 0 --rt-0-addrs ::1,::2,::3,::4,::5,::6,::7,::8,::9,::a,::b,::c,::d,::e,::f,::10,::11
  STDERR "kvrule: too many addresses specified\n")
kv_add_cli_test(hbh.too-many-options EXIT 2 ARGS -6 -m hbh --hbh-opts 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17
  STDERR "kvrule: too many addresses specified\n")
kv_add_cli_test(frag.more-and-last EXIT 2 ARGS -6 -m frag --fragmore --fraglast
  STDERR "kvrule: frag: option \"--fragmore\" cannot be used with \"--fraglast\"\n")
kv_add_cli_test(ipv6header.not-a-header EXIT 2 ARGS -6 -m ipv6header --header hop,tcp
  STDERR "kvrule: unknown header `6' specified\n")
kv_add_cli_test(mh.reversed EXIT 2 ARGS -6 -m mh --mh-type 5:2
  STDERR "kvrule: Invalid MH type range (min > max)\n")

# ---- help texts ----------------------------------------------------------------------

kv_add_cli_test(sctp.help ARGS -m sctp --help
  STDOUT "sctp match options
[!] --source-port port[:port]                          match source port(s)
 --sport ...
[!] --destination-port port[:port]                     match destination port(s)
 --dport ...
[!] --chunk-types (all|any|none) (chunktype[:flags])+\tmatch if all, any or none of
\t\t\t\t\t\t        chunktypes are present
chunktypes - DATA INIT INIT_ACK SACK HEARTBEAT HEARTBEAT_ACK ABORT SHUTDOWN SHUTDOWN_ACK ERROR COOKIE_ECHO COOKIE_ACK ECN_ECNE ECN_CWR SHUTDOWN_COMPLETE ASCONF ASCONF_ACK FORWARD_TSN ALL NONE
")
kv_add_cli_test(dccp.help ARGS -m dccp --help
  STDOUT "dccp match options
[!] --source-port port[:port]                          match source port(s)
 --sport ...
[!] --destination-port port[:port]                     match destination port(s)
 --dport ...
[!] --dccp-types type[,...]                            match when packet is one of the given types
[!] --dccp-option option                               match if option (by number!) is set
")
kv_add_cli_test(icmp.help ARGS -m icmp --help
  STDOUT "icmp match options:
[!] --icmp-type typename\tmatch icmp type
[!] --icmp-type type[/code]\t(or numeric type or type/code)
Valid ICMP Types:
any
echo-reply (pong)
destination-unreachable
   network-unreachable
   host-unreachable
   protocol-unreachable
   port-unreachable
   fragmentation-needed
   source-route-failed
   network-unknown
   host-unknown
   network-prohibited
   host-prohibited
   TOS-network-unreachable
   TOS-host-unreachable
   communication-prohibited
   host-precedence-violation
   precedence-cutoff
source-quench
redirect
   network-redirect
   host-redirect
   TOS-network-redirect
   TOS-host-redirect
echo-request (ping)
router-advertisement
router-solicitation
time-exceeded (ttl-exceeded)
   ttl-zero-during-transit
   ttl-zero-during-reassembly
parameter-problem
   ip-header-bad
   required-option-missing
timestamp-request
timestamp-reply
address-mask-request
address-mask-reply
")
kv_add_cli_test(icmp6.help ARGS -6 -m icmp6 --help
  STDOUT "icmpv6 match options:
[!] --icmpv6-type typename\tmatch icmpv6 type
\t\t\t\t(or numeric type or type/code)
Valid ICMPv6 Types:
destination-unreachable
   no-route
   communication-prohibited
   beyond-scope
   address-unreachable
   port-unreachable
   failed-policy
   reject-route
packet-too-big
time-exceeded (ttl-exceeded)
   ttl-zero-during-transit
   ttl-zero-during-reassembly
parameter-problem
   bad-header
   unknown-header-type
   unknown-option
echo-request (ping)
echo-reply (pong)
router-solicitation
router-advertisement
neighbour-solicitation (neighbor-solicitation)
neighbour-advertisement (neighbor-advertisement)
redirect
")
kv_add_cli_test(ah.help ARGS -m ah --help
  STDOUT "ah match options:
[!] --ahspi spi[:spi]
\t\t\t\tmatch spi (range)
")
kv_add_cli_test(ah6.help ARGS -6 -m ah --help
  STDOUT "ah match options:
[!] --ahspi spi[:spi]          match spi (range)
[!] --ahlen length             total length of this header
 --ahres                       check the reserved field too
")
kv_add_cli_test(ecn.help ARGS -m ecn --help
  STDOUT "ECN match options
[!] --ecn-tcp-cwr \t\tMatch CWR bit of TCP header
[!] --ecn-tcp-ece\t\tMatch ECE bit of TCP header
[!] --ecn-ip-ect [0..3]\tMatch ECN codepoint in IPv4/IPv6 header
")
kv_add_cli_test(rt.help ARGS -6 -m rt --help
  STDOUT "rt match options:
[!] --rt-type type             match the type
[!] --rt-segsleft num[:num]    match the Segments Left field (range)
[!] --rt-len length            total length of this header
 --rt-0-res                    check the reserved field too (type 0)
 --rt-0-addrs ADDR[,ADDR...]   Type=0 addresses (list, max: 16)
 --rt-0-not-strict             List of Type=0 addresses not a strict list
")
kv_add_cli_test(hbh.help ARGS -6 -m hbh --help
  STDOUT "hbh match options:
[!] --hbh-len length            total length of this header
  --hbh-opts TYPE[:LEN][,TYPE[:LEN]...] 
                                Options and its length (list, max: 16)
")
kv_add_cli_test(dst.help ARGS -6 -m dst --help
  STDOUT "dst match options:
[!] --dst-len length            total length of this header
  --dst-opts TYPE[:LEN][,TYPE[:LEN]...]
                                Options and its length (list, max: 16)
")
kv_add_cli_test(frag.help ARGS -6 -m frag --help
  STDOUT "frag match options:
[!] --fragid id[:id]           match the id (range)
[!] --fraglen length           total length of this header
 --fragres                     check the reserved field too
 --fragfirst                   matches on the first fragment
 [--fragmore|--fraglast]       there are more fragments or this
                               is the last one
")
kv_add_cli_test(ipv6header.help ARGS -6 -m ipv6header --help
  STDOUT "ipv6header match options:
[!] --header headers     Type of header to match, by name
                         names: hop,dst,route,frag,auth,esp,none,prot
                    long names: hop-by-hop,ipv6-opts,ipv6-route,
                                ipv6-frag,ah,esp,ipv6-nonxt,protocol
                       numbers: 0,60,43,44,51,50,59
--soft                    The header CONTAINS the specified extensions
")
kv_add_cli_test(mh.help ARGS -6 -m mh --help
  STDOUT "mh match options:
[!] --mh-type type[:type]\tmatch mh type
Valid MH types:
binding-refresh-request (brr)
home-test-init (hoti)
careof-test-init (coti)
home-test (hot)
careof-test (cot)
binding-update (bu)
binding-acknowledgement (ba)
binding-error (be)
")

# A full range given as such marks its test present in the payload; save
# keeps it, so the saved line reads back to the same payload (print and
# translate leave the full range out).
kv_add_cli_test(frag.full-id-range ARGS -6 --check-roundtrip --show=print,save -m frag --fragid 0: --fragfirst
  STDOUT "print: frag  first\nsave: -m frag --fragid 0:4294967295 --fragfirst\n")
kv_add_cli_test(rt.full-segsleft-range ARGS -6 --check-roundtrip --show=save -m rt --rt-segsleft 0:
  STDOUT "save: -m rt --rt-segsleft 0:4294967295\n")
