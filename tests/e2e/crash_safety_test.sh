#!/usr/bin/env bash
# Crash safety of the real program: 50 times, a stream of translations runs against the fake provider (each
# one written to the history when it completes) and the process is killed with SIGKILL at a random moment.
# After every kill: the file passes `PRAGMA integrity_check`, the migration record is the baseline's with
# its checksum, every history row is a whole translation and no committed row is lost; every restart
# reaches ready. Five kills during a first start cut the migration and the seeding. Translations are
# started through the desktop driver's control pipe, as the page would.
# Arguments: the build folder, the source folder. E2E_CRASH_ROUNDS overrides the 50 rounds, E2E_CRASH_SEED
# the seed of the kill moments; every moment drawn is printed, so a failed run can be replayed.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
source "$SRC/tests/e2e/provider.sh"
DRIVER="$BUILD/tests/tervia-desktop-driver"
ROUNDS=${E2E_CRASH_ROUNDS:-50}
[ -x "$DRIVER" ] || e2e_fail "missing $DRIVER"
command -v sqlite3 >/dev/null || e2e_fail "missing sqlite3 (scripts/setup installs it)"

e2e_start_session
e2e_start_fake_provider "$BUILD" 3
export TERVIA_DRIVER_CONTROL="$E2E_DIR/control"
mkfifo "$TERVIA_DRIVER_CONTROL"
CHECKSUM=$(sha384sum "$SRC/src/services/storage/migrations/0001_baseline.sql" | cut -d' ' -f1 | tr a-f A-F)
SEED=${E2E_CRASH_SEED:-22}  # the same kill moments on every run
RANDOM=$SEED
echo "kill moments drawn from seed $SEED"


db_query() { sqlite3 -batch -noheader "$(E2E_DB)" "$1"; }

# Starts the driver and waits until its core start-up is done and it answers ready through the pipe.
start_driver() {
  e2e_start_program "$DRIVER"
  e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "start $1 did not reach ready"
  # Read-write, so the opening never blocks on a program that died; the pipe's contents go with the last
  # descriptor, so nothing meant for one start reaches the next.
  exec 3<>"$TERVIA_DRIVER_CONTROL"
  echo "0 call main get_startup_status {}" >&3
  e2e_wait_for_line "$E2E_OUT" "[driver] reply 0 ok" 20 || e2e_fail "start $1: no startup status"
  grep -F "[driver] reply 0 ok" "$E2E_OUT" | grep -q '"ready"' ||
    e2e_fail "start $1: status $(grep -F '[driver] reply 0' "$E2E_OUT")"
}

kill_driver() {
  kill -KILL -- "-$E2E_PID" 2>/dev/null
  wait "$E2E_PID" 2>/dev/null
  exec 3>&-
}

# The file after a kill: whole, with its migration record, and only complete translations in the history.
check_file() {
  local round=$1 rows
  [ "$(db_query 'PRAGMA integrity_check')" = ok ] || e2e_fail "round $round: integrity check failed"
  [ "$(db_query "SELECT version || '|' || description || '|' || success || '|' || hex(checksum) FROM _sqlx_migrations")" \
    = "1|baseline|1|$CHECKSUM" ] || e2e_fail "round $round: migration record changed"
  [ "$(db_query "SELECT COUNT(*) FROM translation_history WHERE source_text NOT LIKE 'crash round % item % of the stream'
        OR translated_text <> '[' || target_lang || '] ' || source_text OR provider IS NOT 'fake-local'")" = 0 ] ||
    e2e_fail "round $round: a history row is not a whole translation: $(db_query 'SELECT * FROM translation_history' | tail -n 3)"
  rows=$(db_query "SELECT COUNT(*) FROM translation_history")
  [ "$rows" -ge "$COMMITTED" ] || e2e_fail "round $round: $COMMITTED committed rows before, $rows now"
  COMMITTED=$rows
}

# Kills during a first start (the migration and the seeding cut at random points): the next start still
# reaches ready with the file whole and the record intact.
DATA_DIR=$(dirname "$(E2E_DB)")
COMMITTED=0
for early in $(seq 1 5); do
  rm -rf "$DATA_DIR"
  e2e_start_program "$DRIVER"
  e2e_wait_for_line "$E2E_OUT" "[DB] 正在连接数据库..." 60 || e2e_fail "first start $early: no database start"
  delay="0.$(printf %03d $((RANDOM % 60)))"
  echo "first start $early: killed $delay s after the database start"
  sleep "$delay"
  kill_driver
  start_driver "after first start $early"
  kill_driver
  check_file "first start $early"
done
rm -rf "$DATA_DIR"

# A first start makes the database; the fake provider's profile is then the enabled one.
start_driver 0
kill_driver
e2e_seed_fake_profile
COMMITTED=0

for round in $(seq 1 "$ROUNDS"); do
  start_driver "$round"
  # One translation started every 40 ms (each takes 50 to 150 ms, so some replace a running one), then a
  # kill between 0.1 and 0.8 s in.
  (
    for item in $(seq 1 60); do
      echo "$item call main start_translation {\"request\":{\"text\":\"crash round $round item $item of the stream\",\"language\":{\"mode\":\"auto\",\"primary_target\":\"zh-CN\",\"secondary_target\":\"en\"}}}" >&3 ||
        exit 0
      sleep 0.04
    done
  ) 2>/dev/null &
  WRITER=$!
  ms=$((100 + RANDOM % 700))
  echo "round $round: killed $ms ms into the stream"
  sleep "$((ms / 1000)).$(printf %03d $((ms % 1000)))"
  kill_driver
  kill "$WRITER" 2>/dev/null
  wait "$WRITER" 2>/dev/null
  check_file "$round"
done

# The last kill is recovered too, and the stream really wrote history along the way.
start_driver final
kill_driver
check_file final
[ "$COMMITTED" -ge $((ROUNDS / 5)) ] || e2e_fail "only $COMMITTED translations were written in $ROUNDS rounds"
[ -n "$(db_query "SELECT 1 FROM sqlite_master WHERE name = 'idx_translation_history_page'")" ] ||
  e2e_fail "the history page index is missing"
echo "crash safety: $ROUNDS kills, $COMMITTED history rows, file whole"
