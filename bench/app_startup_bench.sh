#!/usr/bin/env bash
# Start-up of the real program in a fresh desktop session (Xvfb, private D-Bus, unlocked keyring,
# compositor), measured from outside:
#   ready    process start -> the start-up status turns "ready" (the log line written right after it)
#   mapped   process start -> the main window is mapped
#   painted  process start -> the main window shows its page (tervia-x-window-probe)
#   PSS      proportional memory of the whole process tree (the program and every WebKit process) once
#            the six pages have loaded and memory has settled. Pss shares library pages with every other
#            process that maps them (other WebKit programs on the machine lower it); USS, the pages that
#            only this tree holds, is printed beside it as the figure that does not depend on neighbours
# The first run starts without a database (cold); the others find it (warm); the summary is the median of
# the warm runs.
#
# Usage: bench/app_startup_bench.sh [build dir (default build/bench)] [runs (default 6)]
set -u
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$SRC/build/bench}" && pwd)
RUNS=${2:-6}
source "$SRC/tests/e2e/lib.sh"
PROGRAM="$BUILD/AppDir/usr/bin/tervia-translator"
PROBE="$BUILD/bench/tervia-x-window-probe"
[ -x "$PROGRAM" ] && [ -x "$PROBE" ] || { echo "build $BUILD first (cmake --preset bench)" >&2; exit 2; }
READY_LINE="正在启动热键监听器..."
export TZ=UTC  # log timestamps are local time: make them UTC so they compare with the start time

# Pids of a process and all its descendants.
tree_pids() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      for (p in parent) {
        q = p
        for (n = 0; n < 64 && q != root && q > 1 && (q in parent); n++) q = parent[q]
        if (q == root) print p
      }
    }'
}

# Sum of Pss (kB) over a process tree; with "private", of the pages no other process maps (USS).
tree_pss_kb() {
  local total=0 pid kb pattern='^Pss:'
  [ "${2:-}" = private ] && pattern='^Private_(Clean|Dirty):'
  for pid in $(tree_pids "$1"); do
    kb=$(awk -v p="$pattern" '$0 ~ p {s += $2} END {print s + 0}' "/proc/$pid/smaps_rollup" 2>/dev/null)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

tree_names() {
  local pid
  for pid in $(tree_pids "$1"); do
    printf '%s(%s kB) ' "$(cat "/proc/$pid/comm" 2>/dev/null)" \
      "$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null)"
  done
  echo
}

median() { sort -n | awk '{v[NR] = $1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

e2e_start_session
RESULTS="$E2E_DIR/results"
: >"$RESULTS"
printf '%-5s %10s %10s %10s %10s %10s\n' run ready_ms mapped_ms painted_ms pss_mb uss_mb
for run in $(seq 1 "$RUNS"); do
  START="$E2E_DIR/start.$run"
  PROBED="$E2E_DIR/probe.$run"
  "$PROBE" "Tervia Translator" 60 >"$PROBED" &
  probe_pid=$!
  sleep 0.2  # the probe is watching before the program starts
  e2e_start_program bash -c 'date +%s%N >"$0"; exec "$1"' "$START" "$PROGRAM"
  wait "$probe_pid" || e2e_fail "run $run: main window not painted"
  e2e_wait_for_line "$E2E_OUT" "$READY_LINE" 30 || e2e_fail "run $run: start-up status not ready"
  start_ns=$(cat "$START")
  stamp=$(grep -F -- "$READY_LINE" "$E2E_OUT" | head -n1 | sed -E 's/^\[([^]]+)\].*/\1/')
  ready_ns=$(date -d "$stamp" +%s%N)
  mapped_ns=$(awk '/^mapped/ {print $2}' "$PROBED")
  painted_ns=$(awk '/^painted/ {print $2}' "$PROBED")

  # Let the six pages load and memory settle: two samples half a second apart within 1 %.
  sleep 2
  prev=$(tree_pss_kb "$E2E_PID")
  for _ in $(seq 1 30); do
    sleep 0.5
    cur=$(tree_pss_kb "$E2E_PID")
    diff=$((cur > prev ? cur - prev : prev - cur))
    [ $((diff * 100)) -le "$cur" ] && break
    prev=$cur
  done
  echo "  process tree: $(tree_names "$E2E_PID")"

  ready_ms=$(((ready_ns - start_ns) / 1000000))
  mapped_ms=$(((mapped_ns - start_ns) / 1000000))
  painted_ms=$(((painted_ns - start_ns) / 1000000))
  pss_mb=$(awk -v kb="$cur" 'BEGIN {printf "%.1f", kb / 1024}')
  uss_mb=$(awk -v kb="$(tree_pss_kb "$E2E_PID" private)" 'BEGIN {printf "%.1f", kb / 1024}')
  printf '%-5s %10s %10s %10s %10s %10s\n' "$run" "$ready_ms" "$mapped_ms" "$painted_ms" "$pss_mb" "$uss_mb"
  [ "$run" -gt 1 ] && echo "$ready_ms $mapped_ms $painted_ms $pss_mb $uss_mb" >>"$RESULTS"

  # End the run: the program's process group, then wait for every process of the tree to be gone.
  pids=$(tree_pids "$E2E_PID")
  kill -TERM -- "-$E2E_PID" 2>/dev/null
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null; done
  deadline=$((SECONDS + 10))
  for pid in $E2E_PID $pids; do
    while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
  done
done

echo "median of warm runs: ready $(cut -d' ' -f1 "$RESULTS" | median) ms (goal <= 150)," \
  "mapped $(cut -d' ' -f2 "$RESULTS" | median) ms," \
  "painted $(cut -d' ' -f3 "$RESULTS" | median) ms (goal <= 800)," \
  "PSS $(cut -d' ' -f4 "$RESULTS" | median) MB (goal <= 150), USS $(cut -d' ' -f5 "$RESULTS" | median) MB"
