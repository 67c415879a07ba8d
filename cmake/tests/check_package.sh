#!/bin/bash
# Builds the Debian packages of a build with CPack into WORK_DIR, checks
# their file lists and dependencies, installs both with dpkg into a
# throw-away root (never the machine's own), and runs kvrule and imports a
# module from there.
#
#   check_package.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$2
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
runtime=$(ls "$work"/out/korvan-suite_*.deb 2>/dev/null || true)
dev=$(ls "$work"/out/korvan-suite-dev_*.deb 2>/dev/null || true)
[ -f "$runtime" ] && [ -f "$dev" ] || { ls -l "$work/out" >&2; echo "FAIL: the two packages were not built" >&2; exit 1; }

# has PACKAGE PATH...: the package lists each path (as ./usr/...).
has() {
    local deb=$1 list
    shift
    list=$(dpkg-deb --contents "$deb" | awk '{ print $6 }')
    for path in "$@"; do
        grep -qx -- ".$path" <<<"$list" || fail "$(basename "$deb") lacks $path"
    done
}
has "$runtime" /usr/bin/kvrule /usr/bin/nop /usr/bin/unflatten /usr/bin/dirweigh \
    /usr/bin/weavecli-compile-keymap /usr/bin/weavecli-how-to-type /usr/bin/jobrun \
    /usr/lib/libkorvan.so.12 /usr/lib/liblantor_conntrack.so.3 /usr/lib/libnodix.so.6 \
    /usr/lib/libkeyweave.so.0 /usr/lib/libquill.so.40 /usr/lib/libvesper.so.40 \
    /usr/lib/korvan/plugins/libkv_tcp.so /usr/lib/quill/quill-task /usr/share/keyweave/rules/ \
    /usr/share/man/man1/kvrule.1 /usr/share/man/man1/jobrun.1 \
    /usr/lib/python3/dist-packages/Vistan/__init__.py /usr/lib/python3/dist-packages/tensil/__init__.py
has "$dev" /usr/include/korvan/korvan.h /usr/include/quill/quill.h /usr/lib/libkorvan.so \
    /usr/lib/libquill.so /usr/lib/pkgconfig/korvan.pc /usr/lib/pkgconfig/nodix.pc
# Headers and links stay out of the runtime package.
if dpkg-deb --contents "$runtime" | grep -E '\./usr/(include/|lib/pkgconfig/|lib/lib[a-z_]+\.so$)'; then
    fail "the runtime package holds development files (above)"
fi

depends=$(dpkg-deb -f "$runtime" Depends)
for need in libc6 libstdc++6 libevent-core python3; do
    grep -q "\b$need\b" <<<"$depends" || fail "korvan-suite does not depend on $need: $depends"
done
grep -q 'korvan-suite (= ' <<<"$(dpkg-deb -f "$dev" Depends)" ||
    fail "korvan-suite-dev does not depend on korvan-suite: $(dpkg-deb -f "$dev" Depends)"

# A throw-away root with an empty package database; the packages' own
# dependencies are the machine's, so they are not checked here.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
if ! dpkg --root="$root" --log=/dev/null --force-depends --force-not-root --force-script-chrootless \
        --no-triggers -i "$runtime" "$dev" >"$work/dpkg.log" 2>&1; then
    cat "$work/dpkg.log" >&2
    fail "dpkg -i into $root"
fi
grep -q '^Package: korvan-suite-dev$' "$root/var/lib/dpkg/status" || fail "korvan-suite-dev not recorded as installed"

if [ -x "$root/usr/bin/kvrule" ]; then
    out=$(env -i PATH=/usr/bin:/bin "$root/usr/bin/kvrule" -p tcp -m tcp --dport 80 2>&1) ||
        fail "the packaged kvrule failed: $out"
    grep -qx 'save: -p tcp -m tcp --dport 80' <<<"$out" || fail "the packaged kvrule printed: $out"
fi
py=$(ls -d "$root"/usr/lib/python3/dist-packages 2>/dev/null || true)
preload=()
if [ -n "${KV_PYTHON_PRELOAD:-}" ]; then  # sanitizer builds: see PythonModules.cmake
    preload=(LD_PRELOAD="$KV_PYTHON_PRELOAD" ASAN_OPTIONS=detect_leaks=0)
fi
if [ -n "$py" ]; then
    out=$(env -i PATH=/usr/bin:/bin PYTHONPATH="$py" PYTHONDONTWRITEBYTECODE=1 "${preload[@]}" /usr/bin/python3 -s -c \
        'import _vistanmorph, Vistan; print(_vistanmorph.__file__)' 2>&1) ||
        fail "importing from the package failed: $out"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "packages $(basename "$runtime") and $(basename "$dev") install into $root: all checks passed"
