#!/usr/bin/env bash
# Installs the web pages, templates and message files into the server's
# configuration directory, which is also its web root:
#
#   install-www.sh WWW CONFIGDIR
#
# WWW is the shipped data (P/share/BSTserver/www). A file is copied when
# CONFIGDIR lacks it, or when it is still the file an earlier run installed;
# a file that someone changed since is kept and named. What was installed
# is recorded in CONFIGDIR/config.www-installed (a name the server never
# serves, like every name starting with "config" but config.html).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: install-www.sh WWW CONFIGDIR" >&2; exit 2; }
src=$1 dest=$2
[ -d "$src" ] || { echo "install-www.sh: no directory $src" >&2; exit 1; }
mkdir -p "$dest"
manifest="$dest/config.www-installed"
declare -A installed=()
if [ -f "$manifest" ]; then
  while read -r sum name; do installed[$name]=$sum; done < "$manifest"
fi
sumof() { sha256sum "$1" | cut -d' ' -f1; }

declare -A record=()
kept=0
while IFS= read -r -d '' file; do
  name=${file#"$src"/}
  target="$dest/$name"
  new=$(sumof "$file")
  if [ -e "$target" ]; then
    now=$(sumof "$target")
    if [ "$now" != "$new" ] && [ "$now" != "${installed[$name]-}" ]; then
      echo "install-www.sh: keeping $target, which was changed here"
      # Still the changed file: compared with the old record next time too.
      [ -z "${installed[$name]-}" ] || record[$name]=${installed[$name]}
      kept=$((kept + 1))
      continue
    fi
  fi
  if [ ! -e "$target" ] || [ "$(sumof "$target")" != "$new" ]; then
    mkdir -p "$(dirname "$target")"
    install -m 0644 "$file" "$target"
  fi
  record[$name]=$new
done < <(find "$src" -type f -print0 | sort -z)

tmp="$manifest.new.$$"
for name in "${!record[@]}"; do echo "${record[$name]} $name"; done | sort -k2 > "$tmp"
mv "$tmp" "$manifest"
if [ "$kept" -gt 0 ]; then
  echo "install-www.sh: web pages in $dest, $kept changed file(s) kept"
else
  echo "install-www.sh: web pages in $dest"
fi
