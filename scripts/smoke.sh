#!/usr/bin/env bash
# The README's run command as a user meets it, with warnings as errors:
# builds and installs what scripts/run.sh builds, starts that server in a
# throw-away sandbox, greets it with "BSTP", says quit and stops it. Fails
# when any step does.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(mktemp -d "${TMPDIR:-/tmp}/bst-smoke-XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "smoke: $*" >&2
  [ -f "$dir/sandbox/log/stdout" ] && sed 's/^/  server: /' "$dir/sandbox/log/stdout" >&2
  exit 1
}

BST_WERROR=ON BST_SANDBOX="$dir/sandbox" bash scripts/run.sh --start bg | tee "$dir/run.out"
port=$(sed -n 's/^port: *//p' "$dir/run.out")
pid=$(sed -n 's/^pid: *//p' "$dir/run.out")
[ -n "$port" ] && [ -n "$pid" ] || fail "run.sh did not start the server in the background"

for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "the server ended before it took connections"
  sleep 0.1
done

exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect to port $port"
printf 'BSTP\n' >&3
greeting=()
while IFS= read -r -t 20 line <&3; do
  line=${line%$'\r'}
  greeting+=("$line")
  case "$line" in "OK "* | "ERR "*) break ;; esac
done
printf '  %s\n' "${greeting[@]+"${greeting[@]}"}"
[ ${#greeting[@]} -gt 0 ] || fail "no greeting"
case "${greeting[0]}" in "INFO BSTserver "*) ;; *) fail "the greeting does not name the server" ;; esac
last=${greeting[${#greeting[@]} - 1]}
if [ "$last" != "OK connected" ]; then
  # Not as root the configuration check refuses clients by design (the
  # recording tool cannot run as root); the greeting still came whole.
  case "$(id -u):$last" in
    0:*) fail "the greeting ends in '$last', not 'OK connected'" ;;
    *:"ERR server configuration error"*) echo "smoke: not root, so the server refuses clients" ;;
    *) fail "the greeting ends in '$last'" ;;
  esac
fi
if [ "$last" = "OK connected" ]; then
  printf 'quit\n' >&3
  IFS= read -r -t 20 bye <&3 || fail "no reply to quit"
  [ "${bye%$'\r'}" = "OK " ] || fail "quit answered '$bye'"
fi
exec 3<&-

kill -TERM "$pid"
for _ in $(seq 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the server did not stop on SIGTERM"
pid=""
echo "smoke: built, started, greeted and stopped"
