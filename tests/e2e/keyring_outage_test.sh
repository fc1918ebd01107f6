#!/usr/bin/env bash
# The key store going away in the middle of a run (the keyring daemon stopped, and not started again by the
# bus): every command that needs a key answers with the key-store error at once, nothing hangs, the program
# keeps answering, and no key is written anywhere in the clear (database, data and config folders, log).
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
source "$SRC/tests/e2e/provider.sh"
DRIVER="$BUILD/tests/tervia-desktop-driver"
OLD_KEY="sk-e2e-before-outage-4242"
NEW_KEY="sk-e2e-during-outage-7777"

e2e_start_session
e2e_start_fake_provider "$BUILD" 20
# One start makes the database; the profile is seeded while the program is stopped.
e2e_make_database "$DRIVER"
e2e_seed_fake_profile fake-local

export TERVIA_DRIVER_CONTROL="$E2E_DIR/control"
mkfifo "$TERVIA_DRIVER_CONTROL"
REQUEST=0
request() {  # VERB ARGS...: one request; REPLY_TEXT is its reply ("ok <json>" or "error <json>")
  REQUEST=$((REQUEST + 1))
  echo "$REQUEST $*" >"$TERVIA_DRIVER_CONTROL"
  e2e_wait_for_line "$E2E_OUT" "[driver] reply $REQUEST " 20 || e2e_fail "no answer within 20 s to: $*"
  REPLY_TEXT=$(grep -F "[driver] reply $REQUEST " "$E2E_OUT" | head -n1 | cut -d' ' -f4-)
}
update_key() {  # KEY
  request call settings update_provider_profile \
    "{\"update\":{\"id\":\"fake-local\",\"active\":true,\"model\":\"fake-model-a\",\"base_url\":\"http://127.0.0.1:$FAKE_PORT/v1\",\"secret_change\":{\"action\":\"replace\",\"value\":\"$1\"}}}"
}
expect_key_store_error() {  # WHAT
  [[ "$REPLY_TEXT" == error*'"code":"SECRET_STORE_FAILED"'*'"message_key":"errors.secretStore"'* ]] ||
    e2e_fail "$1: $REPLY_TEXT"
}
TRANSLATE='{"request":{"text":"Hello","language":{"mode":"auto","primary_target":"zh-CN","secondary_target":"en"}}}'

e2e_start_program "$DRIVER"
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "start-up did not finish"

# With the keyring up: the key is stored and a translation reaches the provider with it.
update_key "$OLD_KEY"
[[ "$REPLY_TEXT" == ok* ]] || e2e_fail "storing the key: $REPLY_TEXT"
request call main start_translation "$TRANSLATE"
[[ "$REPLY_TEXT" == ok* ]] || e2e_fail "translation with the keyring up: $REPLY_TEXT"

# The daemon stops; the bus may not start it again (as when it cannot be started on this desktop).
mkdir -p "$XDG_DATA_HOME/dbus-1/services"
printf '[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/false\n' \
  >"$XDG_DATA_HOME/dbus-1/services/org.freedesktop.secrets.service"
dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.ReloadConfig >/dev/null ||
  e2e_fail "the bus did not reload its configuration"
KEYRING_PID=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '/uint32/ {print $2}')
[ -n "$KEYRING_PID" ] || e2e_fail "no keyring daemon on the bus"
kill -TERM "$KEYRING_PID"
deadline=$((SECONDS + 20))
while dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetNameOwner \
    string:org.freedesktop.secrets >/dev/null 2>&1; do
  [ $SECONDS -lt $deadline ] || e2e_fail "the keyring daemon did not stop"
  sleep 0.05
done

# Every key-reading or key-writing command answers with the key-store error, each within the wait above.
request call main start_translation "$TRANSLATE"
expect_key_store_error "translation without the key store"
update_key "$NEW_KEY"
expect_key_store_error "storing a key without the key store"
request call settings test_provider_profile '{"request":{"id":"fake-local"}}'
expect_key_store_error "testing the profile without the key store"
request call settings list_provider_models '{"request":{"id":"fake-local"}}'
expect_key_store_error "listing models without the key store"
# The profile list tells whether a key is configured, which only the key store knows.
request call settings list_provider_profiles '{}'
expect_key_store_error "listing profiles without the key store"
# Commands that need no key still answer as before.
request call main get_startup_status '{}'
[ "$REPLY_TEXT" = 'ok {"status":"ready"}' ] || e2e_fail "start-up status: $REPLY_TEXT"
request call settings get_app_preferences '{}'
[[ "$REPLY_TEXT" == ok* ]] || e2e_fail "get_app_preferences: $REPLY_TEXT"
request call logs get_logs '{}'
[[ "$REPLY_TEXT" == ok* ]] || e2e_fail "get_logs: $REPLY_TEXT"

# No key anywhere in the clear: the database (with its journal), the program's folders, its output.
DB=$(E2E_DB)
[ "$(sqlite3 "$DB" "SELECT api_key FROM provider_configs WHERE provider_name = 'fake-local'")" = "" ] ||
  e2e_fail "a key in the database's key column"
for key in "$OLD_KEY" "$NEW_KEY"; do
  if grep -rlaF -- "$key" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$E2E_OUT" "$E2E_ERR" 2>/dev/null |
      grep -v '/keyrings/'; then
    e2e_fail "the key $key was written in the clear"
  fi
done
kill -0 "$E2E_PID" || e2e_fail "the program ended"

# The keyring comes back (the bus may start it again): the same run reads the key stored before the outage.
rm "$XDG_DATA_HOME/dbus-1/services/org.freedesktop.secrets.service"
dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.ReloadConfig >/dev/null ||
  e2e_fail "the bus did not reload its configuration"
request call main start_translation "$TRANSLATE"
[[ "$REPLY_TEXT" == ok* ]] || e2e_fail "translation once the keyring is back: $REPLY_TEXT"
request call settings list_provider_profiles '{}'
[[ "$REPLY_TEXT" == ok*'"id":"fake-local"'* ]] || e2e_fail "profiles once the keyring is back: $REPLY_TEXT"
echo "PASS"
