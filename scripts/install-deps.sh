#!/bin/bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent, and silent when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  netbase
  libevent-dev
  python3 python3-dev python3-pytest python3-tk tk8.6 tk8.6-dev
  xvfb xauth
  clang libclang-rt-14-dev
  slurmctld slurmd slurm-client munge
  groff-base man-db   # the manual-page checks (groff -ww, man --warnings)
  dpkg-dev            # make package: dpkg-shlibdeps for the package dependencies
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
