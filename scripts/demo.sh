#!/bin/bash
# The main job: the host tool builds every rule of the sample rule sets
# through its plug-ins and prints each rule's saved form and translation.
# The family of a file comes from its name: *6.rules IPv6, bridge*.rules
# bridge, arp*.rules ARP, anything else IPv4.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
# Label names of the connlabel rules come from the samples' own label file.
export LANTOR_CONNLABEL_FILE="$PWD/examples/connlabel.conf"

for file in examples/sample.rules examples/sample6.rules examples/*.rules; do
  case " ${seen:-} " in *" $file "*) continue ;; esac
  seen="${seen:-} $file"
  base=$(basename "$file" .rules)
  case "$base" in
    bridge*) family=--bridge ;;
    arp*)    family=--arp ;;
    *6)      family=-6 ;;
    *)       family=-4 ;;
  esac
  echo "== $file ($family)"
  "$build/bin/kvrule" "$family" --file "$file"
done
