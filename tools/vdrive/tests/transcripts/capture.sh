#!/usr/bin/env bash
# Records what the real tools print for each case directory here (or for the
# ones named): its argv file is the program and its arguments, one a line;
# stdout, stderr and status are written beside it, and version names the
# Debian package that printed them. The scratch directory every case runs in
# is the one the conformance test makes: see scratch() below.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scratch() {
  mkdir -p "$1/tree" "$1/empty" "$1/vdrive"
  printf 'hello\n' > "$1/tree/hello.txt"
  head -c 32768 /dev/zero > "$1/image.iso"
}
cases=("$@")
[ ${#cases[@]} -gt 0 ] || mapfile -t cases < <(cd "$here" && ls -d */ | tr -d /)
for c in "${cases[@]}"; do
  dir="$here/$c"
  mapfile -t argv < "$dir/argv"
  program=$(command -v "${argv[0]}") || { echo "capture: no ${argv[0]} for $c" >&2; continue; }
  work=$(mktemp -d)
  scratch "$work"
  input=/dev/null
  [ -f "$dir/stdin" ] && input="$dir/stdin"
  status=0
  (cd "$work" && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work" LC_ALL=C \
     bash -c 'exec -a "$0" "$@"' "${argv[0]}" "$program" "${argv[@]:1}" \
     < "$input" > "$dir/stdout" 2> "$dir/stderr") || status=$?
  echo "$status" > "$dir/status"
  package=$(dpkg-query -S "$(readlink -f "$program")" 2>/dev/null | head -1 | cut -d: -f1)
  echo "$package $(dpkg-query -W -f='${Version}' "$package")" > "$dir/version"
  rm -rf "$work"
  echo "$c: $status $(head -1 "$dir/stderr" "$dir/stdout" 2>/dev/null | grep -v '^==>' | grep -v '^$' | head -1)"
done
