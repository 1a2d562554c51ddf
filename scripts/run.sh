#!/usr/bin/env bash
# Installs what the project needs, builds it and installs it under ./sandbox
# and starts the server there (on emulated drives when the machine has no
# writer). Arguments go to sandbox.sh (e.g. --set "logLevel 4").
#
# A newer compiler may warn where this one did not: the build goes on unless
# BST_WERROR=ON asks for warnings as errors (scripts/smoke.sh and CI do).
# BST_SANDBOX names another directory for the installation and the sandbox.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DBST_TESTS=OFF -DBST_WERROR="${BST_WERROR:-OFF}"
cmake --build build -j"$(nproc)"
sandbox=${BST_SANDBOX:-$PWD/sandbox}
prefix="$sandbox/install"
cmake --install build --prefix "$prefix"
exec bash scripts/sandbox.sh --prefix "$prefix" --dir "$sandbox" "$@"
