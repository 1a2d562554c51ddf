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
   [ ! -d "$modules/node_modules/playwright-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$modules/"
  # playwright-core brings no browser; nothing may fetch one.
  (cd "$modules" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts)
fi
cp "$here/pages.mjs" "$modules/"

sandbox=$(mktemp -d "${TMPDIR:-/tmp}/bst-browser-XXXXXX")
pid=""
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  [ -z "$pid" ] || wait "$pid" 2>/dev/null || true
  # A tool child of the server may still be writing into it for a moment.
  rm -rf "$sandbox" 2>/dev/null || { sleep 1; rm -rf "$sandbox"; }
}
trap cleanup EXIT
bash "$source_dir/scripts/sandbox.sh" --prefix "$build" --dir "$sandbox" --start bg > "$sandbox/out"
port=$(sed -n 's/^port: *//p' "$sandbox/out")
pid=$(sed -n 's/^pid: *//p' "$sandbox/out")
# The held socket takes connections before the server runs: it is up once
# it has answered a request.
python3 - "$port" <<'PY' || { echo "--- server output"; tail -50 "$sandbox/log/stdout"; exit 1; }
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
node "$modules/pages.mjs" "$chromium" "http://127.0.0.1:$port" "$build/browser-test/screenshots" \
  "$build/bin/vdrive" "$sandbox/vdrive" "$port" ||
  { echo "--- server output"; tail -50 "$sandbox/log/stdout"; exit 1; }
