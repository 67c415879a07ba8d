#!/bin/sh
# Runs the devgroup and realm cases of one name-file situation with kvrule
# and compares the transcript with the expected one.
#
#   name_files_case.sh MODE KVRULE EXPECTED_TRANSCRIPT
#
# MODE: with-names (both name files present), missing (no name files) or
# unreadable (both files present but not readable).  The files are given at
# /etc/iproute2 in a private mount namespace, so the machine's own files are
# neither read nor changed.  Exit 77 (skipped) when no namespace can be made.
set -u
mode=$1 kvrule=$2 expected=$3

dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
names=$dir/iproute2
mkdir "$names"

# Without CAP_DAC_OVERRIDE root too is refused a file of mode 000.
run_as=""
case $mode in
with-names | unreadable)
  printf '# device groups\n1 mgmt\n2\tdmz\n0x10 lab # lab racks\n' >"$names/group"
  printf '5 inet\n0x7 backbone\n' >"$names/rt_realms"
  if [ "$mode" = unreadable ]; then
    chmod 000 "$names/group" "$names/rt_realms"
    command -v setpriv >/dev/null || { echo "skipped: setpriv is needed to drop root's file access"; exit 77; }
    run_as="setpriv --bounding-set=-dac_override,-dac_read_search"
  fi
  ;;
missing) ;;
*) echo "unknown mode $mode"; exit 1 ;;
esac

if [ ! -d /etc/iproute2 ] || ! unshare -m true 2>/dev/null; then
  echo "skipped: no private mount namespace over /etc/iproute2 (needs root and the folder)"
  exit 77
fi

# One kvrule run inside the namespace, appended to the transcript.
case_run() {
  printf '$ %s\n' "$*" >>"$dir/transcript"
  unshare -m sh -c 'mount --bind "$1" /etc/iproute2 || exit 99; shift; exec "$@"' sh \
    "$names" $run_as "$kvrule" "$@" >"$dir/out" 2>"$dir/err"
  status=$?
  if [ "$status" = 99 ]; then
    echo "skipped: cannot mount over /etc/iproute2 here"
    exit 77
  fi
  { cat "$dir/out"; sed 's/^/stderr: /' "$dir/err"; echo "exit $status"; } >>"$dir/transcript"
}

cd "$dir" || exit 1
rules=rules
printf '%s\n' '-m devgroup ! --src-group 1 --dst-group 2' '-m devgroup --src-group 0x10/0xf0' \
  '-m devgroup --dst-group 16' '-m realm --realm 5' '-m realm ! --realm 0x7' '-m realm --realm 9' >"$rules"

case_run --check-roundtrip --show=print,save,translate --file "$rules"
case_run -n --show=print --file "$rules"
case_run --show=save -m devgroup --src-group dmz -m realm ! --realm backbone

if diff -u "$expected" "$dir/transcript"; then
  exit 0
fi
exit 1
