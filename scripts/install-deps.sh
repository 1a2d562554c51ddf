#!/usr/bin/env bash
# Installs the Debian packages the project uses to build, test and run, and
# nothing else. Safe to run again, and twice at once.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  # build: compiler, CMake and its default generator, the test framework,
  # crypt() for the account passwords
  g++ cmake make libgtest-dev libcrypt-dev
  # the machine-readable status pages are written with a JSON library
  nlohmann-json3-dev
  # the client bstburn parses its command line with CLI11
  libcli11-dev
  # the encrypted port and the client that speaks to it use GnuTLS; the
  # tests make their throw-away certificate authority with openssl and
  # fetch the pages over HTTPS with curl
  libgnutls28-dev openssl curl
  # the daemon tells systemd it is ready (sd_notify) through libsystemd,
  # found with pkg-config
  libsystemd-dev pkg-config
  # tests: the service unit rated by systemd-analyze security, the daemon
  # started by systemd-socket-activate
  systemd
  # tests: the metrics page checked by Prometheus' own promtool
  prometheus
  # the tools the daemon drives in the sandbox, which the tests check too
  genisoimage sox mpg123 vorbis-tools
  # the image program that puts files of 4 GiB and more on a DVD or BD
  # (genisoimage cannot); the tests burn one with it
  xorriso
  # tests: lame and oggenc (from vorbis-tools) make the audio fixtures
  lame
  # tests: the real recording tools, run without a drive, hold the drive
  # emulator's stand-ins to what they print (tools/vdrive/tests/transcripts);
  # dvd+rw-format comes with growisofs, dvd+rw-tools is the older name
  wodim growisofs dvd+rw-tools cdrdao
  # tests: bstburn's bash completion is tried with bash-completion's own
  # helpers loaded, as a desktop has them, and without
  bash-completion
  # scripts: sandbox.sh picks a free port with python3 and suggests nc
  python3 netcat-openbsd
  # tests: the status pages are opened in a real browser, headless, driven
  # through its DevTools protocol by Node.js (tests/browser)
  chromium nodejs
  # the manual pages are made from their scdoc sources at build time, and
  # their test renders them with man (groff's warnings, as lintian does)
  scdoc man-db
  # tests: the Debian packages are built (dpkg-shlibdeps finds their library
  # dependencies) and checked with lintian; their programs' ELF is read
  # with readelf and objdump (binutils)
  dpkg-dev lintian binutils
  # scripts/fuzz.sh: the parsers are fuzzed with clang's libFuzzer
  clang libfuzzer-14-dev
  # scripts/tidy.sh: CI holds the sources to .clang-format and .clang-tidy
  clang-format clang-tidy
)
# Node.js from other sources brings its own npm, which Debian's npm package
# conflicts with: it is asked for only where no npm is found.
command -v npm >/dev/null 2>&1 || packages+=(npm)
missing() {
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
[ -n "$(missing)" ] || { echo "install-deps: all packages present"; exit 0; }

if [ "${1-}" != --locked ]; then
  # A second copy of this script waits for the first and then finds nothing
  # left to do. The lock is ours because apt-get update does not wait for
  # the lock of its lists (only dpkg's lock has a time-out option).
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  exec $SUDO flock /run/lock/BSTserver-install-deps bash "$0" --locked
fi
mapfile -t need < <(missing)
if [ ${#need[@]} -gt 0 ]; then
  # Anything else that holds dpkg's lock (the machine's own updates) is
  # waited for as well.
  lock=(-o DPkg::Lock::Timeout=900)
  apt-get "${lock[@]}" update
  apt-get "${lock[@]}" install -y --no-install-recommends "${need[@]}"
fi
echo "install-deps: all packages present"
