#!/usr/bin/env bash
# Builds the fuzz targets (clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each one, a few at a
# time, from its seed corpus. Fails when any target crashes, leaks or
# breaks one of its checks; the input that did it is kept in
# build-fuzz/fuzz/artifacts/<target>/ and the target's output in
# build-fuzz/fuzz/logs/<target>.log.
#
#   scripts/fuzz.sh [-t SECONDS] [-r RUNS] [-j PARALLEL] [TARGET...]
#
# -t: time per target (default 30 s); -r: a number of executions instead of
# a time; -j: targets run at once (default 2). TARGET: fuzz_<name> as in
# build-fuzz/fuzz/targets.txt; all of them by default. Run `cat` on a
# target's artifact file and feed it to the target (build-fuzz/fuzz/<target>
# FILE) to see the failure again.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=30
runs=""
parallel=2
while getopts "t:r:j:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    r) runs=$OPTARG ;;
    j) parallel=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [-r RUNS] [-j PARALLEL] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

bash scripts/install-deps.sh >/dev/null
build=build-fuzz
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -DBST_FUZZ=ON -DBST_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >/dev/null

declare -A seeds
all=()
while read -r target corpus; do
  seeds[$target]=$corpus
  all+=("$target")
done <"$build/fuzz/targets.txt"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [ -n "${seeds[$t]-}" ] || { echo "fuzz: no target $t (have: ${all[*]})" >&2; exit 2; }
done
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

# What the targets write for themselves goes below a directory of this run.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/bstfuzz-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/fuzz/logs"

limit=(-max_total_time="$seconds")
[ -z "$runs" ] || limit=(-runs="$runs")

run() {
  local t=$1
  local work="$build/fuzz/corpus/$t" artifacts="$build/fuzz/artifacts/$t"
  local log="$build/fuzz/logs/$t.log"
  mkdir -p "$work" "$artifacts" "$scratch/$t"
  local started=$SECONDS status=0
  # The seeds stay as committed: new inputs go to the working corpus.
  TMPDIR="$scratch/$t" "$build/fuzz/$t" "${limit[@]}" -print_final_stats=1 -rss_limit_mb=2048 \
    -timeout=25 -artifact_prefix="$artifacts/" "$work" "${seeds[$t]}" >"$log" 2>&1 || status=$?
  local done_runs
  done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ $status -eq 0 ]; then
    echo "fuzz: $t: ${done_runs:-?} executions in $((SECONDS - started)) s, no crash"
  else
    echo "fuzz: $t FAILED (status $status) after $((SECONDS - started)) s; input in $artifacts/"
    grep -E "ERROR|broken|runtime error|SUMMARY" "$log" | head -5 | sed 's/^/fuzz:   /'
    echo "$t" >>"$scratch/failed"
  fi
}

for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run "$t" &
done
wait
if [ -s "$scratch/failed" ]; then
  echo "fuzz: failed: $(tr '\n' ' ' <"$scratch/failed")" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran without a crash"
