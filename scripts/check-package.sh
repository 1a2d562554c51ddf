#!/usr/bin/env bash
# Builds the Debian packages and tries them on a throw-away Debian system (a
# debootstrap chroot, run as root; it needs the network for debootstrap and
# for the packages' dependencies): the client bstburn installed alone makes
# no user and enables no unit; dpkg -i installs the station, the service user,
# group and directories are there, the unit is enabled, the installed
# daemon starts by hand with the installed configuration (no systemd in a
# chroot) and greets a client, then, pointed at the package's drive
# emulator, greets with OK and burns a disc that bstburn sent, and dpkg -r
# and dpkg -P remove it cleanly.
# Not part of the test suite.
#
#   check-package.sh [--keep]       (--keep leaves the chroot for a look)
#
# BST_CHROOT_TARBALL names a tarball of a debootstrap result to start from
# (written there after the first debootstrap when it does not exist), so
# that later runs skip the download. BST_SUITE picks the release (bookworm),
# BST_JOBS the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
keep=""
[ "${1-}" != --keep ] || keep=1
[ "$(id -u)" = 0 ] || { echo "check-package.sh: run it as root (chroot, mount)" >&2; exit 1; }
suite=${BST_SUITE:-bookworm}
work=$(mktemp -d "${TMPDIR:-/tmp}/bst-package.XXXXXX")
root="$work/root"
step() { echo "== $*"; }
fail() { echo "check-package.sh: FAILED: $*" >&2; exit 1; }
cleanup() {
  for m in proc; do mountpoint -q "$root/$m" 2>/dev/null && umount "$root/$m"; done
  if [ -z "$keep" ]; then rm -rf "$work"; else echo "kept: $work"; fi
}
trap cleanup EXIT

step "building the packages"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
jobs=$(nproc); [ "$jobs" -le 8 ] || jobs=8
jobs=${BST_JOBS:-$jobs}
cmake -S "$src" -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr -DBST_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >"$work/cmake.log"
cmake --build "$work/build" -j"$jobs" >"$work/build.log"
(cd "$work/build" && cpack -G DEB >"$work/cpack.log")
deb=$(ls "$work"/build/bstserver_*.deb)
client=$(ls "$work"/build/bstburn_*.deb)
for p in "$deb" "$client"; do
  echo "package: $(basename "$p")"
  dpkg-deb -f "$p" Package Version Depends
done
echo "conffiles: $(dpkg-deb -I "$deb" conffiles | wc -l)"

step "a throw-away $suite system"
if [ -n "${BST_CHROOT_TARBALL-}" ] && [ -f "$BST_CHROOT_TARBALL" ]; then
  mkdir -p "$root" && tar -C "$root" -xf "$BST_CHROOT_TARBALL"
else
  command -v debootstrap >/dev/null || apt-get install -y --no-install-recommends debootstrap
  debootstrap --variant=minbase "$suite" "$root" http://deb.debian.org/debian >"$work/debootstrap.log"
  [ -z "${BST_CHROOT_TARBALL-}" ] || tar -C "$root" -cf "$BST_CHROOT_TARBALL" .
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

step "the client alone: its dependencies, then dpkg -i"
in_root apt-get -qq update
depends_of() { dpkg-deb -f "$1" Depends | sed 's/([^)]*)//g; s/|[^,]*//g; s/,/ /g'; }
in_root env DEBIAN_FRONTEND=noninteractive apt-get -qq install -y --no-install-recommends \
  $(depends_of "$client") >"$work/apt-client.log"
cp "$client" "$root/tmp/bstburn.deb"
in_root dpkg -i /tmp/bstburn.deb || fail "dpkg -i bstburn"
in_root bstburn --version || fail "bstburn --version"
! in_root getent passwd cdwriter >/dev/null || fail "the client made the user cdwriter"
[ ! -e "$root/lib/systemd/system/BSTserver.service" ] || fail "the client brought the unit"
[ -z "$(ls "$root/etc/systemd/system/multi-user.target.wants" 2>/dev/null | grep BST)" ] ||
  fail "the client enabled a unit"
echo "bstburn alone: no user cdwriter, no unit"

step "the station: its dependencies, then dpkg -i"
in_root env DEBIAN_FRONTEND=noninteractive apt-get -qq install -y --no-install-recommends \
  $(depends_of "$deb") >"$work/apt.log"
cp "$deb" "$root/tmp/bstserver.deb"
in_root dpkg -i /tmp/bstserver.deb || fail "dpkg -i"

step "what the install made"
in_root id cdwriter || fail "no user cdwriter"
in_root getent group cdwriter || fail "no group cdwriter"
for d in /var/spool/BSTserver /var/log/BSTserver /home/BSTserver; do
  [ "$(in_root stat -c '%U:%G %a' "$d")" = "cdwriter:cdwriter 750" ] || fail "$d"
  echo "$d: $(in_root stat -c '%U:%G %a' "$d")"
done
for f in /usr/sbin/BSTserver /usr/bin/bstburn /usr/bin/setScheduler /etc/BSTserver/config \
         /etc/BSTserver/status.html /lib/systemd/system/BSTserver.service \
         /etc/logrotate.d/BSTserver /usr/share/BSTserver/setup-station.sh; do
  [ -e "$root$f" ] || fail "missing $f"
done
for expected in "root:cdwriter 4750 /usr/bin/setScheduler" "root:cdwriter 4750 /usr/bin/BSTverify" \
                "root:cdwriter 770 /etc/BSTserver"; do
  set -- $expected
  [ "$(in_root stat -c '%U:%G %a' "$3")" = "$1 $2" ] || fail "$3 is not $1 $2"
  echo "$3: $1 $2"
done
[ -L "$root/etc/systemd/system/multi-user.target.wants/BSTserver.service" ] ||
  fail "the unit is not enabled"
echo "unit enabled: $(readlink "$root/etc/systemd/system/multi-user.target.wants/BSTserver.service")"
grep -E '^(ExecStart|ExecReload|Restart)=' "$root/lib/systemd/system/BSTserver.service"
! grep -q '^NoNewPrivileges=' "$root/lib/systemd/system/BSTserver.service" || fail "NoNewPrivileges"

step "the installed daemon, started as its unit starts it, greets a client"
# A network namespace of its own: the station's port on this machine may
# be taken, and the chroot's daemon should not be reachable from outside.
cat >"$root/tmp/greet.sh" <<'GREET'
#!/bin/bash
# Starts the installed daemon as its unit does and shows a client's greeting.
start_and_greet() {
  pidFile=/run/BSTserver.pid /usr/sbin/BSTserver --fg >"$1" 2>&1 &
  daemon=$!
  for i in $(seq 1 100); do
    { exec 3<>/dev/tcp/127.0.0.1/12411; } 2>/dev/null && break
    sleep 0.2
  done
  printf 'BSTP\n' >&3
  while IFS= read -r -t 20 line <&3; do
    echo "  $line"
    case $line in "OK "*|"ERR "*) echo "  greeting ends: $line"; break ;; esac
  done
  printf 'quit\n' >&3
  exec 3>&-
}
stop_daemon() {
  kill $daemon
  wait $daemon
  echo "daemon exit status: $?"
}
start_and_greet /tmp/daemon.out
echo "bstburn status:"
# A chroot has no /etc/hosts: the address, not "localhost".
/usr/bin/bstburn --server 127.0.0.1 status 2>&1 | sed 's/^/  /'
echo "bstburn burn (exit status):"
echo hello > /tmp/hello.txt
/usr/bin/bstburn --server 127.0.0.1 burn /tmp/hello.txt 2>&1 | sed 's/^/  /'
echo "  ${PIPESTATUS[0]}"
echo "the status page says:"
exec 4<>/dev/tcp/127.0.0.1/12411
printf 'GET / HTTP/1.0\r\n\r\n' >&4
sed -e 's/<[^>]*>//g' <&4 | grep -v '^[[:space:]]*$' | grep -i -A2 'configuration error' |
  head -3 | sed 's/^ */  /'
exec 4>&-
echo "daemon runs as: $(ps -o user= -p $daemon 2>/dev/null || stat -c %U /proc/$daemon)"
stop_daemon

# The same installation on the package's drive emulator instead of real
# drives: the configuration names the emulator's cdrecord and raw devices,
# and the installed daemon then greets with OK and burns a disc.
echo "on the package's emulated CD writer:"
export VDRIVE_DIR=/var/lib/bst-vdrive
# The emulated drives belong to the station's user, as real ones would be
# made its own: the stand-ins run as their caller.
vd() { runuser -u cdwriter -- /usr/bin/vdrive "$@"; }
install -d -o cdwriter -g cdwriter "$VDRIVE_DIR"
vd add-writer 0,0,0 >/dev/null && vd insert 0,0,0 cd-r >/dev/null
sed -i -e 's|^cdrecordPath = .*|cdrecordPath = /usr/libexec/BSTserver/vdrive/cdrecord|' \
  -e "s|^rawDeviceFormat = .*|rawDeviceFormat = $VDRIVE_DIR/dev/scd%d|" \
  -e 's|^logLevel = .*|logLevel = 4|' /etc/BSTserver/config
start_and_greet /tmp/daemon2.out
# The emulated user: once the daemon has opened the tray for the
# reservation, a blank CD-R goes in.
( for i in $(seq 1 300); do
    vd status 0,0,0 | grep -q '^tray: open' && { vd insert 0,0,0 cd-r >/dev/null; break; }
    sleep 0.2
  done ) &
/usr/bin/bstburn --server 127.0.0.1 burn /tmp/hello.txt 2>&1 | tr '\r' '\n' | tail -2 |
  sed 's/^/  /'
status=${PIPESTATUS[0]}
echo "  bstburn exit status: $status"
[ "$status" = 0 ] || tail -40 /var/log/BSTserver/log | sed 's/^/  log: /'
echo "  on the disc: $(isoinfo -R -i "$(vd disc 0,0,0)" -x /hello.txt)"
stop_daemon
GREET
unshare --net bash -c "ip link set lo up && chroot '$root' /usr/bin/env -i \
  PATH=/usr/sbin:/usr/bin:/sbin:/bin /bin/bash /tmp/greet.sh" | tee "$work/greet.log"
grep -q '^  INFO BSTserver ' "$work/greet.log" || fail "no greeting"
grep -q '^  greeting ends: OK connected$' "$work/greet.log" || fail "no OK on emulated drives"
grep -q '^  bstburn exit status: 0$' "$work/greet.log" || fail "bstburn burn did not succeed"
grep -q '^  on the disc: hello$' "$work/greet.log" || fail "the burnt disc does not read back"
[ -s "$root/var/log/BSTserver/log" ] && echo "log: /var/log/BSTserver/log written"

step "dpkg -r"
in_root dpkg -r bstserver || fail "dpkg -r"
[ -x "$root/usr/bin/bstburn" ] || fail "removing the station took the client"
in_root dpkg -r bstburn || fail "dpkg -r bstburn"
for f in /usr/sbin/BSTserver /usr/bin/bstburn /lib/systemd/system/BSTserver.service; do
  [ ! -e "$root$f" ] || fail "$f left after dpkg -r"
done
[ -e "$root/etc/BSTserver/config" ] || fail "the configuration went with dpkg -r"
echo "binaries gone, configuration kept"

step "dpkg -P"
# The client has no configuration files: dpkg -r took all of it.
in_root dpkg -P bstserver || fail "dpkg -P"
for f in /etc/BSTserver /var/spool/BSTserver \
         /var/log/BSTserver /etc/logrotate.d/BSTserver \
         /etc/systemd/system/multi-user.target.wants/BSTserver.service; do
  [ ! -e "$root$f" ] || fail "$f left after dpkg -P"
done
[ -z "$(in_root dpkg-statoverride --list)" ] || fail "statoverrides left after dpkg -P"
left=$(in_root dpkg -l bstserver bstburn 2>/dev/null | grep -c '^[a-z][a-z] *bst' || true)
[ "$left" = 0 ] || fail "dpkg still knows the package"
echo "purged: nothing of the package left (the user cdwriter and /home/BSTserver stay)"
echo "check-package.sh: all steps passed"
