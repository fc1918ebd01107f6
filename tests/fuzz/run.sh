#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build (cmake --preset fuzz && cmake --build --preset fuzz).
#
#   tests/fuzz/run.sh [-t SECONDS] [-j PARALLEL] [-o OUT_DIR] [BUILD_DIR] [TARGET...]
#
# Each target runs for SECONDS (default 60) from its seed corpus (tests/fuzz/corpus/<target>, read only)
# plus a working corpus under OUT_DIR (default: a fresh temporary folder), at most PARALLEL targets at once
# (default 1). Crashing inputs are written to OUT_DIR/<target>/. BUILD_DIR defaults to build/fuzz; no
# TARGET means every target. Exits 0 when every run ended clean, 1 on a finding, 77 when the fuzz build
# is missing (so a test runner can report the run as skipped).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds=60
parallel=1
out=""
while getopts "t:j:o:" opt; do
  case "$opt" in
    t) seconds="$OPTARG" ;;
    j) parallel="$OPTARG" ;;
    o) out="$OPTARG" ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build="${1:-$root/build/fuzz}"
[ $# -gt 0 ] && shift
bin="$build/fuzz"
if [ ! -d "$bin" ]; then
  echo "fuzz: no fuzz build at $build (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
  exit 77
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$here"/*_fuzz.cpp; do
    name="$(basename "$src" _fuzz.cpp)"
    targets+=("$name")
  done
fi
if [ -z "$out" ]; then
  out="$(mktemp -d "${TMPDIR:-/tmp}/tervia-fuzz.XXXXXX")"
  trap 'rm -rf "$out"' EXIT
fi

run_one() {
  local name="$1"
  local exe="$bin/fuzz_$name"
  if [ ! -x "$exe" ]; then
    echo "fuzz: $name: $exe is missing" >&2
    return 1
  fi
  local dir="$out/$name"
  mkdir -p "$dir/corpus"
  local seeds=()
  [ -d "$here/corpus/$name" ] && seeds+=("$here/corpus/$name")
  local status=0
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    "$exe" "$dir/corpus" "${seeds[@]}" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -max_len=8192 -print_final_stats=1 -artifact_prefix="$dir/" >"$dir/log" 2>&1 || status=$?
  local runs
  runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$' || echo 0)"
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $name: FAILED after $runs runs (exit $status); log and input in $dir" >&2
    tail -n 60 "$dir/log" >&2
    return 1
  fi
  echo "fuzz: $name: clean, $runs runs in ${seconds}s"
}

failed=0
running=0
pids=()
names=()
for name in "${targets[@]}"; do
  run_one "$name" &
  pids+=($!)
  names+=("$name")
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
    running=$((running - 1))
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit "$failed"
