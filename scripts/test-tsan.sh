#!/usr/bin/env bash
# Builds the daemon and the suites whose tests run threads against each
# other (the daemon end to end, the protocol server, the web pages, the
# spool, the configuration reload, the class library's shared texts) with
# ThreadSanitizer in build-tsan, and runs them. Any report fails the run:
# halt_on_error stops the process that found a race, and the end-to-end
# harness fails a test whose daemon reported one.
#
#   scripts/test-tsan.sh [-j JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
while getopts "j:" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    *) echo "usage: $0 [-j JOBS]" >&2; exit 2 ;;
  esac
done

suites=(base_tests wire_tests config_tests server_tests store_tests connection_tests
        daemon_e2e_tests commands_e2e_tests jobs_e2e_tests store_e2e_tests
        web_e2e_tests status_e2e_tests)

bash scripts/install-deps.sh >/dev/null
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-tsan -DBST_TSAN=ON -DBST_WERROR=ON "${launcher[@]}" >/dev/null
# The suites' own targets bring the daemon, the drive emulator and the
# pages they need.
cmake --build build-tsan -j"$jobs" --target "${suites[@]}"

labels=$(IFS='|'; echo "${suites[*]}")
# second_deadlock_stack: a lock-order report shows where both locks were taken.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir build-tsan --output-on-failure -L "^($labels)\$" \
  -j"$((jobs > 2 ? jobs : 4))" --timeout 900
