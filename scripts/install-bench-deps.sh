#!/usr/bin/env bash
# Installs what the connection benchmark compares the daemon with and loads
# it by: nginx (a static file of the status page's size) and wrk (the HTTP
# load). Not needed to build or test; safe to run again, and twice at once.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(nginx wrk)
missing() {
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
[ -n "$(missing)" ] || { echo "install-bench-deps: all packages present"; exit 0; }

if [ "${1-}" != --locked ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  exec $SUDO flock /run/lock/BSTserver-install-deps bash "$0" --locked
fi
mapfile -t need < <(missing)
if [ ${#need[@]} -gt 0 ]; then
  lock=(-o DPkg::Lock::Timeout=900)
  apt-get "${lock[@]}" update
  # The benchmark starts its own nginx with its own configuration; the
  # package's service is not wanted running.
  apt-get "${lock[@]}" install -y --no-install-recommends "${need[@]}"
  if command -v systemctl >/dev/null 2>&1; then systemctl disable --now nginx >/dev/null 2>&1 || true; fi
fi
echo "install-bench-deps: all packages present"
