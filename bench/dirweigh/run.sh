#!/bin/bash
# Times dirweigh beside `du -s` on one generated tree of about 200,000
# entries, cold cache (where the kernel lets us drop it) and warm.
#
#   bench/dirweigh/run.sh BUILD_DIR     (e.g. build; needs dirweigh built there)
#   ENTRIES=200000 RUNS=5 BENCH_DIR=/tmp bench/dirweigh/run.sh build
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: bench/dirweigh/run.sh BUILD_DIR" >&2; exit 2; }
[ -d "$1" ] || { echo "run.sh: no build folder '$1'" >&2; exit 1; }
dirweigh=$1/bin/dirweigh
entries=${ENTRIES:-200000}
runs=${RUNS:-5}
[ -f "$dirweigh" ] && [ -x "$dirweigh" ] || { echo "run.sh: no dirweigh at $dirweigh (build it first)" >&2; exit 1; }

tree=$(mktemp -d "${BENCH_DIR:-/tmp}/dirweigh-bench-XXXXXX")
trap 'rm -rf "$tree"' EXIT

# 100 entries per directory, two levels of directories; one file in ten
# holds data so that block counts are not all zero.
/usr/bin/python3 - "$tree" "$entries" <<'PY'
import os, sys
root, want = sys.argv[1], int(sys.argv[2])
made = 1  # the root itself
top = 0
while made < want:
    top_dir = os.path.join(root, f"t{top:03}")
    os.mkdir(top_dir); made += 1; top += 1
    for sub in range(99):
        if made >= want:
            break
        sub_dir = os.path.join(top_dir, f"s{sub:02}")
        os.mkdir(sub_dir); made += 1
        for f in range(min(99, want - made)):
            with open(os.path.join(sub_dir, f"f{f:02}"), "wb") as out:
                if f % 10 == 0:
                    out.write(b"x" * (f * 100 + 1))
            made += 1
PY
sync
echo "tree: $tree, $(find "$tree" | wc -l) entries"

seconds() { # command... -> wall seconds of one run, output discarded; fails with it
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null || { echo "run.sh: '$*' failed" >&2; return 1; }
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }
least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? a : b) }'; }

drop_caches() { sync && echo 3 2>/dev/null >/proc/sys/vm/drop_caches; }

# A timing is printed only for a run that succeeded: a failed command ends
# the script (command substitutions do not inherit set -e, hence the ||).
if drop_caches; then
    cold_dw=$(seconds "$dirweigh" "$tree") || exit 1
    drop_caches
    cold_du=$(seconds du -s "$tree") || exit 1
    printf 'cold:  dirweigh %.3fs  du -s %.3fs  ratio %.2f\n' "$cold_dw" "$cold_du" \
        "$(ratio "$cold_dw" "$cold_du")"
else
    echo "cold:  not measured (cannot drop the page cache here)"
fi

# Warm: one untimed pass each, then the best of $runs, alternating.
"$dirweigh" "$tree" >/dev/null; du -s "$tree" >/dev/null
best_dw=999; best_du=999
for _ in $(seq "$runs"); do
    t=$(seconds "$dirweigh" "$tree") || exit 1
    best_dw=$(least "$best_dw" "$t")
    t=$(seconds du -s "$tree") || exit 1
    best_du=$(least "$best_du" "$t")
done
printf 'warm:  dirweigh %.3fs  du -s %.3fs  ratio %.2f (best of %d)\n' "$best_dw" "$best_du" \
    "$(ratio "$best_dw" "$best_du")" "$runs"
"$dirweigh" "$tree"
