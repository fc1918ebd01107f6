# Sourced by end-to-end scripts (after lib.sh) that translate against a provider on 127.0.0.1.
#
#   e2e_start_fake_provider BUILD [DELAY_MS [FLAG...]]
#                                              starts tests/tervia-fake-provider (FLAGs such as --key K
#                                              passed on); sets FAKE_PORT, FAKE_OUT
#                                              (one line per request the program made)
#   e2e_seed_fake_profile [ID] [MODEL]         makes a custom OpenAI-style profile ID (default "fake-local")
#                                              pointing at the fake provider the only enabled one; run it
#                                              while the program is stopped, after one start made the
#                                              database
#   e2e_make_database PROGRAM...               starts the program once so that it makes its database,
#                                              then stops it (SIGTERM quits as the tray's Quit does)
#   E2E_DB                                     the program's database in the session's data folder

E2E_DB() { echo "$XDG_DATA_HOME/com.pelnor.tervia-translator/tervia_translator.db"; }

e2e_make_database() {
  e2e_start_program "$@"
  e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "first start-up did not finish"
  kill -TERM -- "-$E2E_PID"
  wait "$E2E_PID" 2>/dev/null
}

e2e_start_fake_provider() {
  local build=$1 delay=${2:-150}
  shift $(($# < 2 ? $# : 2))
  FAKE_OUT="$E2E_DIR/fake-provider.out"
  setsid "$build/tests/tervia-fake-provider" --delay-ms "$delay" "$@" >"$FAKE_OUT" 2>&1 </dev/null &
  E2E_PIDS+=("$!")
  e2e_wait_for_line "$FAKE_OUT" "PORT " 10 || e2e_fail "the fake provider did not start"
  FAKE_PORT=$(awk '/^PORT /{print $2; exit}' "$FAKE_OUT")
}

e2e_seed_fake_profile() {
  local id=${1:-fake-local} model=${2:-fake-model-a} db
  db=$(E2E_DB)
  [ -f "$db" ] || e2e_fail "no database to seed at $db"
  sqlite3 "$db" <<SQL || e2e_fail "cannot seed the profile"
BEGIN;
UPDATE provider_configs SET enabled = 0;
INSERT INTO provider_configs (provider_name, enabled, api_key, model, base_url)
VALUES ('$id', 1, '', '$model', 'http://127.0.0.1:$FAKE_PORT/v1')
ON CONFLICT(provider_name) DO UPDATE SET enabled = 1, model = excluded.model, base_url = excluded.base_url;
COMMIT;
SQL
}
