#!/bin/bash
# Times `kvrule --file` over a generated file of tcp/udp rules, and over a
# mixed file that cycles through the IPv4 sample rules (every plug-in they
# name), and prints rules per second.  Not a test: run it by hand against a
# build.
#   bench/kvrule/run.sh [BUILD_DIR] [RULES]      (defaults: build, 100000)
set -euo pipefail

build=${1:-build}
count=${2:-100000}
kvrule=$build/bin/kvrule
here=$(cd "$(dirname "$0")" && pwd)
examples=$here/../../examples
[ -x "$kvrule" ] || { echo "run.sh: $kvrule not built" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rules=$work/rules

# A mix of the forms the two plug-ins take: ports, ranges, inversion, flags,
# options, and both parse protocols (tcp getopt-style, udp option table).
awk -v n="$count" 'BEGIN {
	for (i = 0; i < n; i++) {
		p = 1 + (i * 7919) % 65000
		q = p + (i % 100)
		k = i % 8
		if (k == 0) print "-p tcp -m tcp --dport " p
		else if (k == 1) print "-p tcp -m tcp --sport " p ":" q " ! --dport 22"
		else if (k == 2) print "-p tcp -m tcp --dport " p " --syn"
		else if (k == 3) print "-p tcp -m tcp --tcp-flags SYN,ACK,FIN SYN --sport " p
		else if (k == 4) print "-p tcp -m tcp ! --tcp-option " (1 + i % 255) " --dport " p
		else if (k == 5) print "-p udp -m udp --dport " p
		else if (k == 6) print "-p udp -m udp ! --sport " p ":" q " --dport 53"
		else print "-p udp -m udp --source-port " p " --destination-port " q
	}
}' > "$rules"

# The IPv4 sample rules (every file that is neither IPv6, bridge nor ARP),
# comments and blank lines left out, repeated until there are $count.
mixed=$work/mixed
for f in "$examples"/*.rules; do
	case $(basename "$f") in
	*6.rules | bridge* | arp*) ;;
	*) grep -v -e '^[[:space:]]*#' -e '^[[:space:]]*$' "$f" ;;
	esac
done > "$work/samples"
awk -v n="$count" '{ line[NR] = $0 } END { for (i = 0; i < n; i++) print line[i % NR + 1] }' \
	"$work/samples" > "$mixed"
# The samples' connection-label names come from their own label file.
export LANTOR_CONNLABEL_FILE=$examples/connlabel.conf

run() {
	local label=$1; shift
	local start end
	start=$(date +%s.%N)
	"$kvrule" "$@" --file "${input:-$rules}" > "$work/out" 2> "$work/err"
	end=$(date +%s.%N)
	awk -v n="$count" -v s="$start" -v e="$end" -v l="$label" \
		'BEGIN { t = e - s; printf "%-34s %d rules in %.3f s: %.0f rules/s\n", l, n, t, n / t }'
}

echo "kvrule --file over $count generated tcp/udp rules ($(nproc) cores)"
run "save,translate (default)"
run "blob,print,save,translate -n" -n --show=blob,print,save,translate
run "with --check-roundtrip" --check-roundtrip

echo "kvrule -4 --file over $count rules cycling $(wc -l < "$work/samples") IPv4 sample rules"
input=$mixed run "save,translate (default)" -4
input=$mixed run "blob,print,save,translate" -4 --show=blob,print,save,translate
