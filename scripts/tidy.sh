#!/usr/bin/env bash
# Holds the tree to its committed habits: every C++ source git tracks as
# .clang-format lays it out, and every file of the build's compile database
# (the test build of scripts/test.sh, build-asan unless named) free of the
# findings of .clang-tidy. clang-tidy runs one process per core, after the
# build, so that generated headers exist. Prints what each step took.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan}
[ -f "$build/compile_commands.json" ] || {
    echo "tidy: no $build/compile_commands.json: build first (scripts/test.sh)" >&2
    exit 1
}
start=$SECONDS
git ls-files -z '*.cpp' '*.cc' '*.h' | xargs -0 clang-format --dry-run -Werror
echo "tidy: clang-format clean in $((SECONDS - start)) s"

start=$SECONDS
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Only the tree's own files: the compile database also names nothing else,
# but the filter keeps a build below the tree (its generated files) out.
if ! run-clang-tidy -quiet -p "$build" -j "$(nproc)" "^$PWD/(src|tools|examples)/" >"$log" 2>&1; then
    grep -E 'warning:|error:' "$log" | sort -u >&2 || cat "$log" >&2
    echo "tidy: clang-tidy findings (above)" >&2
    exit 1
fi
echo "tidy: clang-tidy clean on $(grep -c '"file"' "$build/compile_commands.json") files in $((SECONDS - start)) s"
