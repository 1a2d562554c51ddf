#!/bin/sh
# The post-install step of a station: the service user and group, the
# spool, log and home directories, and the configuration directory with
# the web pages and a configuration file, as the built-in defaults expect
# them. Safe to run again; it changes nothing that is already there.
#
#   setup-station.sh [--prefix P]     (P: where BSTserver was installed)
set -eu

prefix=$(cd "$(dirname "$0")/../.." && pwd)
[ "${1-}" != --prefix ] || prefix=$2
share="$prefix/share/BSTserver"
user=cdwriter group=cdwriter
etc=/etc/BSTserver home=/home/BSTserver
spool=/var/spool/BSTserver log=/var/log/BSTserver

[ "$(id -u)" = 0 ] || { echo "setup-station.sh: run it as root" >&2; exit 1; }

if ! getent group "$group" >/dev/null; then
  groupadd --system "$group"
  echo "setup-station.sh: group $group made"
fi
if ! getent passwd "$user" >/dev/null; then
  nologin=/usr/sbin/nologin
  [ -x "$nologin" ] || nologin=/bin/false
  useradd --system --gid "$group" --home-dir "$home" --no-create-home \
    --shell "$nologin" --comment "CD writer" "$user"
  echo "setup-station.sh: user $user made"
fi

# The daemon runs as the user: it writes the spool, the log and the
# projects under the home; nobody else reads them.
for d in "$spool" "$log" "$home"; do
  if [ ! -d "$d" ]; then
    mkdir -p "$d"
    chown "$user:$group" "$d"
    chmod 0750 "$d"
  fi
done

# The helpers the daemon runs for root's work (real-time scheduling of
# mkisofs, reading the disc back) are set-user-id root, for the service
# group only.
for tool in setScheduler BSTverify; do
  if [ -f "$prefix/bin/$tool" ]; then
    chown "root:$group" "$prefix/bin/$tool"
    chmod 4750 "$prefix/bin/$tool"
  fi
done

mkdir -p "$etc" "$etc/export"
# The daemon's user reads and rewrites files there (the accounts through a
# new file beside them); others have no business in it.
chown "root:$group" "$etc"
chmod 0770 "$etc"
# A package ships the pages as configuration files of its own; an install
# by hand gets them here, keeping whatever was changed since.
if [ ! -e "$etc/status.html" ] && [ -d "$share/www" ]; then
  bash "$share/install-www.sh" "$share/www" "$etc" >/dev/null
fi
if [ ! -e "$etc/config" ] && [ -f "$share/examples/config.eg" ]; then
  install -m 0644 "$share/examples/config.eg" "$etc/config"
fi
# The accounts file holds the masked passwords: the daemon's user reads and
# rewrites it, others do not see it.
if [ ! -e "$etc/accounts" ]; then
  install -m 0600 -o "$user" -g "$group" /dev/null "$etc/accounts"
fi
# An install by hand gets the example unit, started from this prefix;
# enabled or not is the administrator's choice.
unit=/etc/systemd/system/BSTserver.service
if [ -d /run/systemd/system ] && [ ! -e /lib/systemd/system/BSTserver.service ] &&
   [ ! -e "$unit" ] && [ -f "$share/examples/BSTserver.service" ]; then
  sed "s|/usr/local/sbin/BSTserver|$prefix/sbin/BSTserver|" \
    "$share/examples/BSTserver.service" > "$unit"
  systemctl daemon-reload || true
  echo "setup-station.sh: $unit written (systemctl enable --now BSTserver starts it)"
fi
echo "setup-station.sh: $etc, $spool, $log and $home are ready for $user:$group"
