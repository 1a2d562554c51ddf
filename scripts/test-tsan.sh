#!/usr/bin/env bash
# Builds, with ThreadSanitizer in build-tsan, the daemon and the suites
# whose tests run threads against each other: the daemon end to end (its
# connections, load, attacks, the encrypted port, both address families,
# the administrator's commands, burn jobs, the pages and the status
# document while jobs run), the configuration reload, the spool, the
# protocol server and the class library; and runs them. Any report fails
# the run: halt_on_error stops the process that found a race, and the
# end-to-end harness fails a test whose daemon reported one.
#
#   scripts/test-tsan.sh [-j JOBS]
#
# Optimised less (-O1) and with line tables only (-g1): that halves the
# build, and a report still names file and line. The spool's end-to-end
# suite (uploads on one connection at a time) is left to the ASan run to
# keep this step near 7 CPU-minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
while getopts "j:" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    *) echo "usage: $0 [-j JOBS]" >&2; exit 2 ;;
  esac
done

suites=(base_tests wire_tests tls_tests config_tests server_tests store_tests connection_tests
        daemon_e2e_tests load_e2e_tests admin_e2e_tests network_e2e_tests tls_e2e_tests
        commands_e2e_tests jobs_e2e_tests hostile_e2e_tests web_e2e_tests status_e2e_tests)

bash scripts/install-deps.sh >/dev/null
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
flags="-O1 -g1 -DNDEBUG"
cmake -S . -B build-tsan -DBST_TSAN=ON -DBST_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags" \
  "${launcher[@]}" >/dev/null
# The suites' own targets bring the daemon, the drive emulator and the
# pages they need, and nothing else.
cmake --build build-tsan -j"$jobs" --target "${suites[@]}"

labels=$(IFS='|'; echo "${suites[*]}")
# second_deadlock_stack: a lock-order report shows where both locks were taken.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir build-tsan --output-on-failure -L "^($labels)\$" \
  -j"$((jobs > 2 ? jobs : 4))" --timeout 900
