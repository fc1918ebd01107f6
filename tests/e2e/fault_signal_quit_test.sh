#!/usr/bin/env bash
# SIGTERM (a session's logout), SIGINT (Ctrl+C) or a restart (as after an update is installed) arriving while
# a profile save changes both the model and the key, and a preferences save runs beside it: the program quits
# as the tray's Quit does (or, for the restart, starts its image anew after the same wait), lets the saves
# already running finish, and exits with status 0; afterwards the profile row and the keyring hold the same
# round's model and key, and the preferences are one save's whole set. Eighteen rounds, the three in turn.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
source "$SRC/tests/e2e/provider.sh"
DRIVER="$BUILD/tests/tervia-desktop-driver"
ROUNDS=18

e2e_start_session
e2e_start_fake_provider "$BUILD" 20
e2e_make_database "$DRIVER"
e2e_seed_fake_profile fake-local
e2e_driver_control
DB=$(E2E_DB)

stored_key() {
  secret-tool lookup service com.pelnor.tervia-translator account translation-provider:fake-local 2>/dev/null || true
}
# The model and key saved in round N (round 0: the seeded profile, without a key).
model_of() { [ "$1" -eq 0 ] && echo fake-model-a || echo "model-$1"; }
key_of() { [ "$1" -eq 0 ] && echo "" || echo "sk-signal-$1"; }
# Each round's preferences pair a locale with a theme, so a torn save would show a mixed pair (round 0: as
# the first start left them).
LOCALE0=$(sqlite3 "$DB" "SELECT value FROM settings WHERE key = 'locale'")
THEME0=$(sqlite3 "$DB" "SELECT value FROM settings WHERE key = 'theme'")
locale_of() { [ "$1" -eq 0 ] && echo "$LOCALE0" || { [ $(($1 % 2)) -eq 1 ] && echo en || echo zh-CN; }; }
theme_of() { [ "$1" -eq 0 ] && echo "$THEME0" || { [ $(($1 % 2)) -eq 1 ] && echo dark || echo light; }; }

# Waits until the program PID has ended (a child not yet reaped counts as ended), killing it after SECS, then
# reaps it and sets STATUS. It polls rather than running a watchdog beside the wait: a shell forked from this
# one would have to be killed afterwards, and killed before it has reset its traps it would run the EXIT trap.
wait_exit() {  # PID SECS
  local pid=$1 deadline=$((SECONDS + $2)) state
  while [ $SECONDS -lt $deadline ]; do
    state=Z
    read -r _ _ state _ 2>/dev/null <"/proc/$pid/stat"
    [ "$state" = Z ] && break
    sleep 0.1
  done
  [ "$state" = Z ] || kill -KILL "$pid" 2>/dev/null
  wait "$pid"
  STATUS=$?
}
restarted() { [ "$(grep -c "应用初始化完成" "$E2E_OUT")" -ge 2 ]; }

# The round whose save the row and keyring, and the preferences, last ended with.
keys_at=0
prefs_at=0
for round in $(seq 1 $ROUNDS); do
  e2e_start_program "$DRIVER"
  e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "round $round: start-up did not finish"
  echo "1 call settings update_provider_profile {\"update\":{\"id\":\"fake-local\",\"active\":true,\"model\":\"$(model_of "$round")\",\"base_url\":\"http://127.0.0.1:$FAKE_PORT/v1\",\"secret_change\":{\"action\":\"replace\",\"value\":\"$(key_of "$round")\"}}}" \
    >"$TERVIA_DRIVER_CONTROL"
  echo "2 call settings save_app_preferences {\"preferences\":{\"theme\":\"$(theme_of "$round")\",\"primary_target\":\"zh-CN\",\"secondary_target\":\"en\",\"locale\":\"$(locale_of "$round")\",\"hotkey_double_copy\":true,\"hotkey_alt_space\":true}}" \
    >"$TERVIA_DRIVER_CONTROL"
  e2e_wait_for_line "$E2E_OUT" "[driver] call settings update_provider_profile" 20 ||
    e2e_fail "round $round: the save was not dispatched"
  way=$(case $((round % 3)) in 1) echo SIGTERM ;; 2) echo SIGINT ;; *) echo restart ;; esac)
  if [ "$way" = restart ]; then
    echo "3 restart" >"$TERVIA_DRIVER_CONTROL"
    e2e_wait_until "round $round: the start-up after the restart" 60 restarted
    # The new image knows nothing of requests 1 and 2: their answers came from the old one, before it left.
    for id in 1 2; do
      grep -qF "[driver] reply $id " "$E2E_OUT" || e2e_fail "round $round: the restart cut off running save $id"
    done
    kill -TERM "$E2E_PID"
  else
    kill "-${way#SIG}" "$E2E_PID"
  fi
  # A bound on the quit itself; the program is expected to be gone well before it.
  wait_exit "$E2E_PID" 30
  [ "$STATUS" -eq 0 ] || e2e_fail "round $round: $way ended the program with status $STATUS"

  model=$(sqlite3 "$DB" "SELECT model FROM provider_configs WHERE provider_name = 'fake-local'")
  key=$(stored_key)
  agreed=""
  for r in "$keys_at" "$round"; do
    [ "$model" = "$(model_of "$r")" ] && [ "$key" = "$(key_of "$r")" ] && agreed=$r
  done
  [ -n "$agreed" ] || e2e_fail "round $round: row and keyring disagree (model $model, key '$key')"
  locale=$(sqlite3 "$DB" "SELECT value FROM settings WHERE key = 'locale'")
  theme=$(sqlite3 "$DB" "SELECT value FROM settings WHERE key = 'theme'")
  prefs=""
  for r in "$prefs_at" "$round"; do
    [ "$locale" = "$(locale_of "$r")" ] && [ "$theme" = "$(theme_of "$r")" ] && prefs=$r
  done
  [ -n "$prefs" ] || e2e_fail "round $round: preferences are a mixed set (locale '$locale', theme '$theme')"
  keys_at=$agreed
  prefs_at=$prefs
  echo "round $round: $way, exit 0, row and keyring at round $agreed, preferences at round $prefs"
done
echo "PASS"
