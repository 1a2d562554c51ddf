#!/usr/bin/env bash
# The browser test: a sandbox from the build tree, started in the
# background, and its pages opened in Debian's Chromium by pages.mjs.
#
#   run.sh BUILD_DIR
#
# The station serves its encrypted port too, with a certificate made here
# by openssl; its status page is looked at over HTTPS.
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
# A throw-away authority and the station's certificate from it, for the
# encrypted port: Node trusts the authority, Chromium the station's key.
certs="$sandbox/certs"
mkdir -p "$certs"
ossl() { openssl "$@" >> "$certs/openssl.out" 2>&1 || { cat "$certs/openssl.out"; exit 1; }; }
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$certs/ca.key" \
  -out "$certs/ca.pem" -days 2 -subj /CN=browser-test-ca
ossl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$certs/station.key" \
  -out "$certs/station.csr" -subj /CN=localhost
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' > "$certs/ext"
ossl x509 -req -in "$certs/station.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" \
  -set_serial 2 -days 2 -extfile "$certs/ext" -out "$certs/leaf.pem"
cat "$certs/leaf.pem" "$certs/ca.pem" > "$certs/station.pem"
spki=$(openssl x509 -in "$certs/leaf.pem" -pubkey -noout | openssl pkey -pubin -outform der |
  openssl dgst -sha256 -binary | base64)
# The encrypted port, held bound by a process of this test while the test
# runs (nobody else is handed it) and bound again by the server.
python3 - > "$certs/port" <<'PY' &
import socket, sys, time
try:
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", 0))
except OSError:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("0.0.0.0", 0))
# Set after the bind, so that the system handed out a port nobody held.
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
print(s.getsockname()[1], flush=True)
sys.stdout.close()
time.sleep(3600)
PY
pids+=("$!")
for _ in $(seq 100); do [ -s "$certs/port" ] && break; sleep 0.1; done
tls_port=$(cat "$certs/port")
[ -n "$tls_port" ] || { echo "no port held for the encrypted port"; exit 1; }

# The second server has a configuration error: it cannot find its mkisofs.
start broken --set "mkisofsPath /nonexistent/mkisofs"
broken_port=$port
start station --set "tlsPort $tls_port" --set "tlsCertificateFile $certs/station.pem" \
  --set "tlsKeyFile $certs/station.key" --set "tlsURL https://127.0.0.1:$tls_port/status.html"
# The screenshots of the last run are replaced, not mixed with older ones.
rm -rf "$build/browser-test/screenshots"
NODE_EXTRA_CA_CERTS="$certs/ca.pem" node "$modules/pages.mjs" "$chromium" \
  "http://127.0.0.1:$port" "http://127.0.0.1:$broken_port" "$build/browser-test/screenshots" \
  "$build/bin/vdrive" "$sandbox/station/vdrive" "$port" "https://127.0.0.1:$tls_port" "$spki" ||
  { echo "--- server output"; tail -50 "$sandbox/station/log/stdout"; exit 1; }
