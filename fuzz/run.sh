#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/) and runs each for a
# bounded time on its seed corpus in fuzz/corpus/<target>/.
#
#   fuzz/run.sh [seconds-per-target] [target...]
#
# Default 10 seconds each, every target. Inputs that add coverage are kept in
# build-fuzz/corpus/<target>/ (reused by the next run, never committed); an
# input that fails is saved as build-fuzz/artifacts/<target>-crash-* and the
# script ends with status 1 after the other targets have run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
shift || true
cxx=${ZOVO_FUZZ_CXX:-clang++-14}
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" -DZOVO_FUZZ=ON >/dev/null
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in fuzz/*_fuzz.cpp; do
    name=$(basename "$src" .cpp)
    targets+=("${name%_fuzz}")
  done
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=("${t}_fuzz"); done
if ! cmake --build build-fuzz -j"$(nproc)" --target "${build_targets[@]}" >build-fuzz/build.log 2>&1; then
  cat build-fuzz/build.log
  exit 1
fi

mkdir -p build-fuzz/artifacts
failed=()
for t in "${targets[@]}"; do
  work=build-fuzz/corpus/$t
  mkdir -p "$work"
  log=build-fuzz/$t.log
  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/"$t"-)
  # A target's dictionary, where it has one: words worth trying whole.
  if [ -f fuzz/"$t".dict ]; then options+=(-dict=fuzz/"$t".dict); fi
  echo "== ${t}_fuzz: ${seconds}s"
  if build-fuzz/fuzz/"${t}"_fuzz "${options[@]}" "$work" fuzz/corpus/"$t" >"$log" 2>&1; then
    # The closing figures: runs, coverage and corpus size.
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true
  else
    failed+=("$t")
    grep -E 'check failed|ERROR|SUMMARY|Test unit written' "$log" || tail -20 "$log"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]} (logs in build-fuzz/)"
fi
echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
