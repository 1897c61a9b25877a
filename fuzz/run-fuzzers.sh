#!/usr/bin/env bash
# Builds the libFuzzer targets in a separate clang tree under AddressSanitizer
# and UndefinedBehaviorSanitizer, then runs each for a bounded time. Fails on
# any crash, sanitizer report, leak, timeout or out-of-memory.
#   bash fuzz/run-fuzzers.sh                          # every target, 60 s each
#   QN_FUZZ_SECONDS=10 bash fuzz/run-fuzzers.sh qn_fuzz_vectors qn_fuzz_y4m
# Environment: QN_FUZZ_SECONDS (time per target), QN_FUZZ_BUILD_DIR (default
# build-fuzz), QN_JOBS (build jobs), QN_FUZZ_ARTIFACTS (where crashing inputs
# go; default <build>/fuzz-artifacts).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QN_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${QN_FUZZ_SECONDS:-60}"
jobs="${QN_JOBS:-$(nproc)}"
artifacts="${QN_FUZZ_ARTIFACTS:-$build/fuzz-artifacts}"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(qn_fuzz_vectors qn_fuzz_y4m qn_fuzz_script qn_fuzz_filters)

# Coverage over every file of the tree, so that the filter target's plugin is
# instrumented too; the sanitizers come from QN_SANITIZE.
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQN_SANITIZE=ON -DQN_BUILD_FUZZERS=ON -DQN_BUILD_TESTS=OFF -DQN_BUILD_BENCHMARKS=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

mkdir -p "$artifacts"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=()
passed=()
for t in "${targets[@]}"; do
  exe="$build/fuzz/$t"
  seeds="$root/fuzz/corpus/$t"
  scratch="$(mktemp -d)"
  args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len=65536 -print_final_stats=1
        -artifact_prefix="$artifacts/$t-")
  [ -f "$root/fuzz/$t.dict" ] && args+=(-dict="$root/fuzz/$t.dict")
  dirs=("$scratch")
  [ -d "$seeds" ] && dirs+=("$seeds")
  echo "== $t: ${seconds} s"
  log="$build/$t.log"
  if "$exe" "${args[@]}" "${dirs[@]}" >"$log" 2>&1; then
    passed+=("$t")
    grep -E "^stat::number_of_executed_units|^Done" "$log" | tr '\n' ' ' || true
    echo
  else
    failed+=("$t")
    echo "$t FAILED (artifacts in $artifacts); the end of its log:"
    tail -n 60 "$log"
  fi
  rm -rf "$scratch"
done
echo "fuzz: ${#passed[@]} passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
