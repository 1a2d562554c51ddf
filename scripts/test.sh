#!/usr/bin/env bash
# Installs what the project needs, builds it with AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors, and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
# Optimised less (-O1) and with line tables only (-g1), as the
# ThreadSanitizer build is: the sanitizers' reports keep their files and
# lines, and the build takes about half the compiler time of -O2 -g, most
# of CI's. The optimised builds (scripts/smoke.sh, the package test) keep
# -O2 and the warnings only it finds.
flags="-O1 -g1 -DNDEBUG"
cmake -S . -B build-asan -DBST_SANITIZE=ON -DBST_WERROR=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags"
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$((jobs > 2 ? jobs : 4))" --timeout 900
