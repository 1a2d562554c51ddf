#!/usr/bin/env bash
# The packages build_packages.sh made: lintian (--pedantic) finds no error
# and no warning in any of them (its notes may stay, each override in the
# package commented), and each package holds what it is for: the station
# its programs, units and maintainer scripts, the client only bstburn, its
# manual page and documentation, no maintainer script (installing it makes
# no user and enables no unit) and no dependency beyond the libraries it
# links.
#
#   lintian_test.sh OUT_DIR
set -euo pipefail
out=$1
for tool in lintian dpkg-deb; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
shopt -s nullglob
debs=("$out"/bstserver_*.deb "$out"/bstburn_*.deb)
ddebs=("$out"/bstserver-dbgsym_*.ddeb "$out"/bstburn-dbgsym_*.ddeb)
if [ ${#debs[@]} != 2 ] || [ ${#ddebs[@]} != 2 ]; then
  echo "skipped: the packages were not built (see Package.Build): ${debs[*]} ${ddebs[*]}"
  exit 77
fi
failed=0
fail() { echo "FAILED: $*"; failed=1; }

echo "== lintian --pedantic"
# Lintian says it is better not run as root; tests run as root in CI.
lintian --pedantic --display-info --show-overrides "${debs[@]}" "${ddebs[@]}" 2>&1 |
  grep -v '^running with root privileges' | tee "$out/lintian.txt" || true
if grep -E '^[EW]: ' "$out/lintian.txt" >/dev/null; then
  fail "lintian reports errors or warnings"
fi
# Its notes on hardening are held to as well (check_elf.sh reads the same).
if grep -E '^[A-Z]: [^ ]+ hardening-' "$out/lintian.txt" >/dev/null; then
  fail "lintian finds programs that are not hardened"
fi
# Every override says why: its line in the overrides file follows a comment.
for deb in "${debs[@]}"; do
  pkg=$(dpkg-deb -f "$deb" Package)
  overrides=$(dpkg-deb --fsys-tarfile "$deb" |
              tar -xO ./usr/share/lintian/overrides/"$pkg" 2>/dev/null || true)
  prev=""
  while IFS= read -r line; do
    case $line in
      "#"* | "") ;;
      *) case $prev in "#"*) ;; *) fail "$pkg: override without a comment: $line" ;; esac ;;
    esac
    prev=$line
  done <<<"$overrides"
done

server=$(ls "$out"/bstserver_*.deb) client=$(ls "$out"/bstburn_*.deb)
files() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
has() { files "$1" | grep -qx -- "$2" || fail "$(basename "$1") lacks $2"; }
lacks() { ! files "$1" | grep -q -- "$2" || fail "$(basename "$1") holds $2"; }

echo "== the station"
for f in /usr/sbin/BSTserver /usr/bin/BSTverify /usr/bin/setScheduler /usr/bin/vdrive \
         /usr/libexec/BSTserver/vdrive/cdrecord /lib/systemd/system/BSTserver.service \
         /lib/systemd/system/BSTserver.socket /etc/BSTserver/config /etc/BSTserver/status.html \
         /usr/share/man/man8/BSTserver.8.gz /usr/share/man/man8/BSTverify.8.gz \
         /usr/share/man/man8/setScheduler.8.gz /usr/share/man/man1/vdrive.1.gz \
         /usr/share/doc/bstserver/copyright /usr/share/doc/bstserver/changelog.gz; do
  has "$server" "$f"
done
lacks "$server" bstburn
for dep in wodim genisoimage cdrdao sox; do
  dpkg-deb -f "$server" Depends | grep -qw "$dep" || fail "bstserver does not depend on $dep"
done
for script in postinst prerm postrm; do
  dpkg-deb -I "$server" "$script" >/dev/null 2>&1 || fail "bstserver has no $script"
done
# Units are stopped and started by the helpers made for maintainer scripts.
if dpkg-deb -I "$server" prerm | grep -E '^[^#]*systemctl' >/dev/null; then
  fail "bstserver's prerm calls systemctl"
fi

echo "== the client"
has "$client" /usr/bin/bstburn
has "$client" /usr/share/man/man1/bstburn.1.gz
has "$client" /usr/share/doc/bstburn/copyright
has "$client" /usr/share/doc/bstburn/changelog.gz
lacks "$client" 'systemd\|/etc/\|sbin\|BSTverify\|setScheduler\|vdrive'
for script in preinst postinst prerm postrm; do
  ! dpkg-deb -I "$client" "$script" >/dev/null 2>&1 || fail "bstburn has a $script"
done
depends=$(dpkg-deb -f "$client" Depends)
echo "bstburn depends on: $depends"
for dep in wodim genisoimage cdrdao sox mpg123 vorbis-tools passwd libsystemd0 libcrypt1; do
  ! grep -qw -- "$dep" <<<"$depends" || fail "bstburn depends on $dep"
done

echo "== the debug packages"
# Each debug file belongs to a stripped program of its package: the build
# ids of the package's programs are those the debug package holds.
for deb in "${debs[@]}"; do
  pkg=$(dpkg-deb -f "$deb" Package)
  tree=$out/tree-$pkg
  rm -rf "$tree" && dpkg-deb -x "$deb" "$tree"
  ids=$(find "$tree" -type f -perm -u+x -exec sh -c \
          'readelf -n "$1" 2>/dev/null | sed -n "s/.*Build ID: //p"' _ {} \; | sort)
  held=$(dpkg-deb -c "$out/$pkg-dbgsym_"*.ddeb | sed -n 's|.*/\.build-id/\(..\)/\(.*\)\.debug$|\1\2|p' |
         sort)
  [ -n "$ids" ] && [ "$ids" = "$held" ] ||
    fail "$pkg-dbgsym holds debug files for [$held], the programs have [$ids]"
  echo "$pkg-dbgsym: $(wc -w <<<"$held") debug files, one per program"
done

[ "$failed" = 0 ] && echo "packages: lintian-clean and complete"
exit "$failed"
