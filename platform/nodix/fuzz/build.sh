#!/bin/bash
# Builds the libFuzzer target for the DOT reader with clang (the main build
# uses g++ and only replays the corpus).
#
#   platform/nodix/fuzz/build.sh [output-dir]       (default: build-fuzz)
#   build-fuzz/nodix_fuzz_reader -max_total_time=600 platform/nodix/fuzz/corpus
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
lib="$here/.."
out="${1:-build-fuzz}"
mkdir -p "$out"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$lib/include" -I"$lib/src" \
  "$lib"/src/*.cpp "$here/fuzz_reader.cpp" \
  -o "$out/nodix_fuzz_reader"
echo "built $out/nodix_fuzz_reader"
