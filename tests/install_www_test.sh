#!/usr/bin/env bash
# install-www.sh: new files are copied, files it installed are updated, and
# a file someone changed is kept, now and on every later run.
set -euo pipefail
script=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/bst-www-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
mkdir -p "$work/v1/emberdesk" "$work/v2/emberdesk"
echo one > "$work/v1/status.html"; echo one > "$work/v1/messages"
echo one > "$work/v1/emberdesk/index.html"
echo two > "$work/v2/status.html"; echo two > "$work/v2/messages"
echo two > "$work/v2/emberdesk/index.html"; echo new > "$work/v2/head"
etc="$work/etc"

bash "$script" "$work/v1" "$etc" > /dev/null
[ "$(cat "$etc/status.html")" = one ] || fail "first install"
[ "$(cat "$etc/emberdesk/index.html")" = one ] || fail "first install below"
echo mine > "$etc/messages"
out=$(bash "$script" "$work/v2" "$etc")
[ "$(cat "$etc/status.html")" = two ] || fail "an unchanged file is not updated"
[ "$(cat "$etc/emberdesk/index.html")" = two ] || fail "an unchanged file below is not updated"
[ "$(cat "$etc/head")" = new ] || fail "a new file is not copied"
[ "$(cat "$etc/messages")" = mine ] || fail "a changed file was overwritten"
case "$out" in *"keeping $etc/messages"*) ;; *) fail "the kept file is not named: $out" ;; esac
# Still the administrator's on the next run, and once it equals the shipped
# file again it is ours to update.
bash "$script" "$work/v2" "$etc" > /dev/null
[ "$(cat "$etc/messages")" = mine ] || fail "a changed file was overwritten on a later run"
echo two > "$etc/messages"
bash "$script" "$work/v2" "$etc" > /dev/null
echo three > "$work/v2/messages"
bash "$script" "$work/v2" "$etc" > /dev/null
[ "$(cat "$etc/messages")" = three ] || fail "a file equal to the shipped one is not updated"
echo "install-www: 1 passed, 0 failed"
