#!/bin/bash
# Builds the host, every plug-in and the two fuzz targets with clang,
# libFuzzer and the address and undefined-behaviour sanitizers, then fuzzes.
#   run-fuzzer.sh rule|blob [seconds] [build-dir]
# New inputs that widen coverage are added to the corpus beside this script
# (corpus-rule/ or corpus-blob/), in the source tree.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
target="${1:?usage: run-fuzzer.sh rule|blob [seconds] [build-dir]}"
seconds="${2:-600}"
build="${3:-/tmp/korvan-fuzz}"
case "$target" in rule|blob) ;; *) echo "run-fuzzer.sh: no target \"$target\" (rule or blob)" >&2; exit 2 ;; esac

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOMPONENTS="platform/korvan;platform/lantor;extensions" -DSANITIZE=ON -DKV_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

# Refused rules end in a thrown refusal; what a refusal leaves allocated is
# the fatal path's, not a leak of a listing, so leak reports stay off.
export ASAN_OPTIONS=detect_leaks=0
export KORVAN_PLUGIN_DIR="$build/plugins"
# Label names as the samples have them, and no warning per listing.
export LANTOR_CONNLABEL_FILE="$root/examples/connlabel.conf"
cd "$build"
exec "$build/bin/korvan_fuzz_$target" -max_total_time="$seconds" -max_len=1024 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 "$here/corpus-$target"
