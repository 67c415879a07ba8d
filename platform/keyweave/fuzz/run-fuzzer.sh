#!/bin/bash
# Builds the keymap text fuzzer with clang and libFuzzer and runs it.
#   run-fuzzer.sh [seconds] [build-dir]
# New inputs that widen coverage are added to the corpus beside this script.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
seconds="${1:-600}"
out="${2:-/tmp/keyweave-fuzz}"
mkdir -p "$out"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -fvisibility=hidden -I "$here/../include" \
  -DKEYWEAVE_DATA_RELATIVE_TO_LIB='"../share/keyweave"' \
  -DKEYWEAVE_SOURCE_DATA_DIR="\"$here/../data\"" \
  "$here"/../src/*.cpp "$here/fuzz_text.cpp" -ldl -o "$out/fuzz_text"
cd "$out"
exec ./fuzz_text -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -dict="$here/keymap.dict" "$here/corpus"
