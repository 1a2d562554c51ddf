#!/usr/bin/env bash
# Installs what the project needs, builds and installs it under ./sandbox and
# starts the server there (on emulated drives when the machine has no writer).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DBST_TESTS=OFF
cmake --build build -j"$(nproc)"
prefix="$PWD/sandbox/install"
cmake --install build --prefix "$prefix"
exec bash scripts/sandbox.sh --prefix "$prefix" --dir "$PWD/sandbox" "$@"
