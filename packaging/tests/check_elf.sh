#!/usr/bin/env bash
# Reads the ELF of every program the packages install and checks that it was
# built hardened as Debian builds its packages:
#   - PIE: type DYN with the PIE flag;
#   - full RELRO: a GNU_RELRO segment and immediate binding (BIND_NOW);
#   - no executable stack;
#   - stack protector: it calls __stack_chk_fail;
#   - _FORTIFY_SOURCE: where it calls a function glibc fortifies, it calls
#     the checking variant (__*_chk) of at least some, as hardening-check
#     judges it (a call whose size is unknown at compile time stays plain);
#   - control-flow protection (x86-64): main begins with endbr64, found by
#     the symbol table of the program's debug file in its dbgsym package.
#     (The IBT/SHSTK property note cannot be asked for: bookworm's C library
#     start files lack it, so no program linked there carries it, Debian's
#     own included.)
# Stack-clash protection leaves no mark in the ELF; the flag is set with the
# others and its absence would show in no binary.
# The set-user-id helpers BSTverify and setScheduler must be among them.
#
#   check_elf.sh OUT_DIR
set -euo pipefail
out=$1
if ! command -v readelf >/dev/null || ! command -v objdump >/dev/null ||
   ! command -v dpkg-deb >/dev/null; then
  echo "skipped: readelf, objdump or dpkg-deb is missing (binutils, dpkg)"
  exit 77
fi
shopt -s nullglob
debs=("$out"/bstserver_*.deb "$out"/bstburn_*.deb)
if [ ${#debs[@]} != 2 ]; then
  echo "skipped: the packages were not built (see Package.Build)"
  exit 77
fi
tree=$out/elf-tree
rm -rf "$tree"
for deb in "${debs[@]}" "$out"/*-dbgsym_*.ddeb; do dpkg-deb -x "$deb" "$tree"; done

# Functions glibc has a checking variant of (__NAME_chk).
fortifiable='memcpy|memmove|memset|mempcpy|stpcpy|stpncpy|strcpy|strncpy|strcat|strncat|sprintf|snprintf|vsprintf|vsnprintf|printf|fprintf|vprintf|vfprintf|dprintf|vdprintf|read|pread|pread64|recv|recvfrom|readlink|readlinkat|getcwd|realpath|fgets|fread|poll|ppoll|ttyname_r|getlogin_r|gethostname|wcscpy|wmemcpy|confstr|getgroups|explicit_bzero|syslog|vsyslog|longjmp'
arch=$(uname -m)
failed=0
checked=""
while IFS= read -r f; do
  readelf -h "$f" >/dev/null 2>&1 || continue
  name=${f#"$tree"}
  checked+=" $(basename "$f")"
  faults=()
  header=$(readelf -hW "$f")
  dynamic=$(readelf -dW "$f")
  segments=$(readelf -lW "$f")
  symbols=$(readelf --dyn-syms -W "$f" | awk '$7 == "UND" {sub(/@.*/, "", $8); print $8}')
  grep -q 'Type: *DYN' <<<"$header" || faults+=("not position independent (type is not DYN)")
  grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || faults+=("no PIE flag")
  grep -q 'GNU_RELRO' <<<"$segments" || faults+=("no GNU_RELRO segment")
  grep -Eq '\(BIND_NOW\)|FLAGS.*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || faults+=("no BIND_NOW")
  grep 'GNU_STACK' <<<"$segments" | grep -q 'RWE' && faults+=("executable stack")
  grep -qx '__stack_chk_fail' <<<"$symbols" || faults+=("no stack protector (__stack_chk_fail)")
  plain=$(grep -Ex "($fortifiable)" <<<"$symbols" | tr '\n' ' ' || true)
  checking=$(grep -Ex "__($fortifiable)_chk" <<<"$symbols" | tr '\n' ' ' || true)
  if [ -n "$plain" ] && [ -z "$checking" ]; then
    faults+=("not fortified: calls $plain and no __*_chk")
  fi
  if [ "$arch" = x86_64 ]; then
    id=$(readelf -nW "$f" | sed -n 's/.*Build ID: //p')
    debug=$tree/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    main=$(readelf -sW "$debug" 2>/dev/null | awk '$8 == "main" && $4 == "FUNC" {print $2}')
    if [ -z "$main" ]; then
      faults+=("no debug file with main for build id '$id'")
    elif ! objdump -d --start-address=0x"$main" --stop-address=$((0x$main + 4)) "$f" |
         grep -q 'endbr64'; then
      faults+=("no control-flow protection (main does not begin with endbr64)")
    fi
  fi
  if [ ${#faults[@]} = 0 ]; then
    echo "ok      $name (fortified: ${checking:-none needed})"
  else
    failed=1
    for fault in "${faults[@]}"; do echo "FAILED  $name: $fault"; done
  fi
done < <(find "$tree/usr/bin" "$tree/usr/sbin" "$tree/usr/libexec" -type f | sort)
for helper in BSTverify setScheduler BSTserver bstburn; do
  grep -qw "$helper" <<<"$checked" || { echo "FAILED  $helper is not in the packages"; failed=1; }
done
exit "$failed"
