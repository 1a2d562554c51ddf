#!/usr/bin/env bash
# The browser test: a sandbox from the build tree, started in the
# background, and its pages opened in Debian's Chromium by pages.mjs.
#
#   run.sh BUILD_DIR
#
# Exits 77 (a skip for ctest) only when there is no Chromium to drive;
# scripts/install-deps.sh installs it. The Node.js packages are installed
# with npm ci from the committed lock file, into the build tree.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)

chromium=${BST_CHROMIUM:-}
[ -n "$chromium" ] || chromium=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$chromium" ]; then
  echo "SKIP: no chromium on PATH (scripts/install-deps.sh installs Debian's chromium)"
  exit 77
fi
command -v node >/dev/null && command -v npm >/dev/null ||
  { echo "the browser test needs node and npm (scripts/install-deps.sh)" >&2; exit 1; }

modules="$build/browser-test"
mkdir -p "$modules"
if ! cmp -s "$here/package-lock.json" "$modules/package-lock.json" ||
   [ ! -d "$modules/node_modules/axe-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$modules/"
  # playwright-core brings no browser; nothing may fetch one.
  (cd "$modules" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts)
fi
cp "$here/pages.mjs" "$modules/"

sandbox=$(mktemp -d "${TMPDIR:-/tmp}/bst-browser-XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  # A tool child of the server may still be writing into it for a moment.
  rm -rf "$sandbox" 2>/dev/null || { sleep 1; rm -rf "$sandbox"; }
}
trap cleanup EXIT

# start NAME [sandbox.sh options]: a server in $sandbox/NAME, its port in
# $port once it has answered a request.
start() {
  local name=$1
  shift
  bash "$source_dir/scripts/sandbox.sh" --prefix "$build" --dir "$sandbox/$name" --start bg "$@" \
    > "$sandbox/$name.out"
  port=$(sed -n 's/^port: *//p' "$sandbox/$name.out")
  pids+=("$(sed -n 's/^pid: *//p' "$sandbox/$name.out")")
  # The held socket takes connections before the server runs: it is up once
  # it has answered a request.
  python3 - "$port" <<'PY' || { echo "--- server output"; tail -50 "$sandbox/$name/log/stdout"; exit 1; }
import socket, sys, time
port = int(sys.argv[1])
deadline = time.monotonic() + 120
while time.monotonic() < deadline:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
            c.sendall(b"GET / HTTP/1.0\r\n\r\n")
            if c.recv(1):
                sys.exit(0)
    except OSError:
        pass
    time.sleep(0.2)
sys.exit("the server on port %d answered no request in 120 s" % port)
PY
}
# The second server has a configuration error: it cannot find its mkisofs.
start broken --set "mkisofsPath /nonexistent/mkisofs"
broken_port=$port
start station
# The screenshots of the last run are replaced, not mixed with older ones.
rm -rf "$build/browser-test/screenshots"
node "$modules/pages.mjs" "$chromium" "http://127.0.0.1:$port" "http://127.0.0.1:$broken_port" \
  "$build/browser-test/screenshots" "$build/bin/vdrive" "$sandbox/station/vdrive" "$port" ||
  { echo "--- server output"; tail -50 "$sandbox/station/log/stdout"; exit 1; }
