#!/usr/bin/env bash
# Builds the Debian packages as a station's administrator would (a build of
# its own: /usr, no tests, no sanitizers, optimised with debug information
# for the debug packages), once, for the package tests that follow:
#
#   build_packages.sh SOURCE_DIR OUT_DIR [LAUNCHER]
#
# leaves the .deb and .ddeb files in OUT_DIR (and the build in
# OUT_DIR/build). LAUNCHER is the compiler launcher (ccache) of the tree the
# test runs in. Exits 77 (skipped) when dpkg-deb or cpack is missing.
set -euo pipefail
src=$1 out=$2 launcher=${3-}
for tool in dpkg-deb dpkg-shlibdeps cpack scdoc; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
rm -rf "$out"
mkdir -p "$out"
args=(-DCMAKE_INSTALL_PREFIX=/usr -DBST_TESTS=OFF -DBST_SANITIZE=OFF
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON)
[ -z "$launcher" ] || args+=(-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher"
                             -DCMAKE_C_COMPILER_LAUNCHER="$launcher")
jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4
start=$(date +%s)
log() { echo "== $*"; }
log "configure"
cmake -S "$src" -B "$out/build" "${args[@]}" >"$out/cmake.log" 2>&1 ||
  { cat "$out/cmake.log"; exit 1; }
# What the packages install, and nothing else (no benchmarks): cpack's
# install step then finds every file made; a program added to the packages
# but not here makes cpack fail, naming the file.
log "build (-j$jobs)"
cmake --build "$out/build" -j"$jobs" --target BSTserver bstburn BSTverify setScheduler vdrive \
  vdrive_cdrecord vdrive_cdrdao vdrive_growisofs vdrive_dvdformat vdrive_dvdmediainfo \
  example_config man_pages \
  debian_changelog >"$out/build.log" 2>&1 || { tail -50 "$out/build.log"; exit 1; }
log "cpack"
(cd "$out/build" && cpack -G DEB) >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
mv "$out"/build/*.deb "$out"/build/*.ddeb "$out"/
ls -l "$out"/*.deb "$out"/*.ddeb
echo "package build: $(($(date +%s) - start)) s"
