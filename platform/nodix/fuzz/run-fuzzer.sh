#!/bin/bash
# Builds the DOT reader's fuzz target (build.sh: clang, libFuzzer, address
# and undefined-behaviour sanitizers), then fuzzes it.
#   run-fuzzer.sh [seconds] [build-dir]
# New inputs that widen coverage are added to corpus/ beside this script,
# in the source tree (the tests replay them).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
seconds="${1:-600}"
build="${2:-/tmp/nodix-fuzz}"
"$here/build.sh" "$build" >/dev/null
exec "$build/nodix_fuzz_reader" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$here/corpus"
