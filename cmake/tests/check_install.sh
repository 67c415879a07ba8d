#!/bin/bash
# Installs the build into a temporary DESTDIR, moves the installed tree to
# another place, and checks that the copy works on its own:
#   - every program, library (with its SONAME and development links),
#     plug-in, pkg-config file, header, manual page, the keymap data, the
#     task helper and the Python modules and packages are there;
#   - no run path or compiled-in string of an installed file names the
#     build tree, and every run path is relative to the file ($ORIGIN);
#   - each program runs once and each module imports once, with a clean
#     environment (no LD_LIBRARY_PATH, KORVAN_PLUGIN_DIR, PYTHONPATH into
#     the build), and the dynamic loader's trace shows no file of the build
#     or source tree being loaded;
#   - the pkg-config files build and link a program against the copy.
#
#   check_install.sh BUILD_DIR SOURCE_DIR WORK_DIR PREFIX PYTHON_DIR PYTHON
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
work=$3
prefix=$4
pydir=$5
python=$6

rm -rf "$work"
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

DESTDIR="$work/dest" cmake --install "$build" >"$work/install.log"
[ -d "$work/dest$prefix" ] || { echo "nothing installed under $work/dest$prefix" >&2; exit 1; }

# The copy lives outside the build tree and the DESTDIR tree is gone: only
# relative lookups can find anything. It is removed when every check passed.
moved=$(mktemp -d "${TMPDIR:-/tmp}/kv-installed-XXXXXX")
case "$moved/" in "$build/"* | "$source_dir/"*) echo "temporary folder $moved is inside the tree" >&2; exit 1 ;; esac
root="$moved/opt/suite"
mkdir -p "$(dirname "$root")"
cp -a "$work/dest$prefix" "$root"
rm -rf "$work/dest"

# ---- What must be there -------------------------------------------------------
programs=(kvrule nop unflatten dirweigh weavecli-compile-keymap weavecli-how-to-type jobrun)
for p in "${programs[@]}"; do
    [ -x "$root/bin/$p" ] || fail "bin/$p missing"
    [ -f "$root/share/man/man1/$p.1" ] || fail "share/man/man1/$p.1 missing"
done
for lib in korvan:12 lantor_conntrack:3 nodix:6 keyweave:0 quill:40 vesper:40; do
    name=${lib%%:*} soversion=${lib##*:}
    [ -L "$root/lib/lib$name.so.$soversion" ] && [ -f "$root/lib/lib$name.so.$soversion" ] ||
        fail "lib/lib$name.so.$soversion (SONAME link) missing"
    [ -L "$root/lib/lib$name.so" ] || fail "lib/lib$name.so (development link) missing"
    [ -f "$root/lib/pkgconfig/$name.pc" ] || fail "lib/pkgconfig/$name.pc missing"
done
for header in korvan/korvan.h lantor/conntrack.h nodix/graph.h keyweave/keyweave.h quill/quill.h vesper/vesper.h; do
    [ -f "$root/include/$header" ] || fail "include/$header missing"
done
[ -x "$root/lib/quill/quill-task" ] || fail "lib/quill/quill-task missing"
[ -d "$root/share/keyweave/rules" ] || fail "share/keyweave (keymap data) missing"
# Every plug-in of the build, and nothing else.
(cd "$build/plugins" && ls) >"$work/plugins.built"
(cd "$root/lib/korvan/plugins" 2>/dev/null && ls) >"$work/plugins.installed" || true
diff -u "$work/plugins.built" "$work/plugins.installed" >&2 || fail "installed plug-ins differ from the built ones"
# The Python tree mirrors the build's python/ folder.
(cd "$build/python" && find . -name '*.so' -o -name '*.py' | grep -v __pycache__ | sort) >"$work/python.built"
(cd "$root/$pydir" 2>/dev/null && find . -name '*.so' -o -name '*.py' | grep -v __pycache__ | sort) \
    >"$work/python.installed" || true
diff -u "$work/python.built" "$work/python.installed" >&2 || fail "installed Python files differ from the built ones"

# ---- Nothing points into the build tree ---------------------------------------
while IFS= read -r -d '' file; do
    if head -c 4 "$file" | grep -q $'\x7fELF'; then
        readelf -d "$file" | sed -n 's/.*(R\(UN\)\?PATH).*\[\(.*\)\]/\2/p' | tr ':' '\n' |
            while IFS= read -r entry; do
                case "$entry" in
                    '$ORIGIN' | '$ORIGIN/'*) ;;
                    *) echo "FAIL: ${file#"$root"/}: run path entry '$entry' is not relative" >&2; exit 1 ;;
                esac
            done || failures=$((failures + 1))
        # Compiled-in strings (debugging information may name the build).
        if readelf -p .rodata -p .dynstr "$file" 2>/dev/null | grep -qF "$build"; then
            fail "${file#"$root"/} names the build tree $build"
        fi
    elif grep -qF "$build" "$file"; then
        fail "${file#"$root"/} names the build tree $build"
    fi
done < <(find "$root" -type f -print0)

# ---- Each program once, each module once --------------------------------------
# A clean environment; the loader writes what it loads to $work/ld.<pid>.
run_env=(env -i PATH=/usr/bin:/bin HOME="$work" LC_ALL=C.UTF-8 TMPDIR="$work"
         LD_DEBUG=libs LD_DEBUG_OUTPUT="$work/ld")
# expect NAME PATTERN COMMAND...: COMMAND succeeds and prints PATTERN.
expect() {
    local name=$1 pattern=$2 out rc
    shift 2
    out=$("${run_env[@]}" "$@" 2>&1) && rc=0 || rc=$?
    if [ "$rc" -ne 0 ]; then
        fail "$name: exit status $rc:"$'\n'"$out"
    elif ! grep -qE -- "$pattern" <<<"$out"; then
        fail "$name: output lacks /$pattern/:"$'\n'"$out"
    fi
}
bin=$root/bin
expect kvrule '^save: -p tcp -m tcp --dport 80$' "$bin/kvrule" -p tcp -m tcp --dport 80
# Every plug-in loads (connlabel through liblantor_conntrack).
expect "kvrule --list" 'connlabel' "$bin/kvrule" --list
printf 'digraph g { a -> b; a -> c; a -> d; }\n' >"$work/in.gv"
expect nop 'a -> b' sh -c '"$0" "$1"' "$bin/nop" "$work/in.gv"
expect unflatten 'minlen=2' "$bin/unflatten" -l 2 "$work/in.gv"
expect dirweigh 'will take about [0-9.]+ megabytes' "$bin/dirweigh" "$root/share"
expect weavecli-compile-keymap 'xkb_keymap' "$bin/weavecli-compile-keymap" --layout us
expect weavecli-how-to-type '^keysym: a \(0x61\)' "$bin/weavecli-how-to-type" 0x61
expect jobrun '^copy 1 of 2$' "$bin/jobrun" --launcher local -n 2 sh -c 'echo "copy $QUILL_RANK of $QUILL_SIZE"'
# The task helper starts (and refuses to run outside a job).
if out=$("${run_env[@]}" "$root/lib/quill/quill-task" 2>&1); then
    fail "quill-task ran without a job"
elif ! grep -q '^quill-task: ' <<<"$out"; then
    fail "quill-task did not start: $out"
fi

modules=(Vistan Vistan._imaging Vistan.Morph tensil tensil.core tensil.core._multiarray_umath
         _vistanmorph _vistantk _photoblit _tripletloop _inplaceloop _lowcb)
py_env=(PYTHONPATH="$root/$pydir" PYTHONDONTWRITEBYTECODE=1)
if [ -n "${KV_PYTHON_PRELOAD:-}" ]; then
    py_env+=(LD_PRELOAD="$KV_PYTHON_PRELOAD" ASAN_OPTIONS=detect_leaks=0)
fi
for m in "${modules[@]}"; do
    expect "import $m" "^$root/$pydir/" "${py_env[@]}" "$python" -s -c \
        "import importlib; print(importlib.import_module('$m').__file__)"
done
# The vector build of _lowcb, where the processor has the instructions.
if grep -qw avx512f /proc/cpuinfo; then
    expect "import avx512/_lowcb" "^$root/$pydir/avx512/" "${py_env[@]}" "$python" -s -c "
import importlib.util, glob
path = glob.glob('$root/$pydir/avx512/_lowcb.*.so')[0]
spec = importlib.util.spec_from_file_location('_lowcb', path)
module = importlib.util.module_from_spec(spec); spec.loader.exec_module(module)
print(module.__file__)"
fi

# What the loader loaded: nothing of the build or the source tree.
if cat "$work"/ld.* | grep -E 'calling init: ' | grep -F -e "$build" -e "$source_dir/" >&2; then
    fail "a program or module loaded a file of the build or source tree (above)"
fi
grep -qE "calling init: $root/(bin/\.\./)?lib/libkorvan\.so\.12$" "$work"/ld.* ||
    fail "the loader trace does not show the copy's libkorvan"

# ---- The development files ----------------------------------------------------
cat >"$work/use.c" <<'C'
#include <keyweave/keyweave.h>
#include <korvan/korvan.h>
#include <lantor/conntrack.h>
#include <nodix/graph.h>
#include <quill/quill.h>
int main(void) { return 0; }
C
if flags=$(PKG_CONFIG_PATH="$root/lib/pkgconfig" pkg-config --cflags --libs korvan lantor_conntrack nodix keyweave quill); then
    read -ra flags <<<"$flags"
    cc -o "$work/use" "$work/use.c" "${flags[@]}" 2>"$work/use.log" ||
        fail "building against the installed headers and pkg-config files: $(cat "$work/use.log")"
    case " ${flags[*]} " in *" -L$root/"*) ;; *) fail "pkg-config flags do not name the copy: ${flags[*]}" ;; esac
else
    fail "pkg-config does not know the installed libraries"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed; the installed copy is kept in $root" >&2
    exit 1
fi
rm -rf "$moved"
echo "the installed tree, copied and run elsewhere: all checks passed"
