#!/usr/bin/env bash
# The login keyring locked while the program runs. With no unlock prompt able to run, every command that needs
# the stored key answers with the key-store error, never "no key"; the profile list does not say the key is
# missing; re-saving the profile with its key unchanged is not refused as keyless; and the profile on a local
# address sends nothing without its key. With the desktop's prompter, a read asks to unlock through the
# Secret Service's own prompt, and the user declining it ends in the same error, without a hang.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
source "$SRC/tests/e2e/provider.sh"
DRIVER="$BUILD/tests/tervia-desktop-driver"
KEY="sk-e2e-locked-5151"

e2e_start_session
# No prompter on this bus: an unlock request cannot show a prompt and ends unanswered by the user.
mkdir -p "$XDG_DATA_HOME/dbus-1/services"
for name in org.gnome.keyring.SystemPrompter org.gnome.keyring.PrivatePrompter; do
  printf '[D-BUS Service]\nName=%s\nExec=/bin/false\n' "$name" >"$XDG_DATA_HOME/dbus-1/services/$name.service"
done
dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.ReloadConfig >/dev/null ||
  e2e_fail "the bus did not reload its configuration"
e2e_start_fake_provider "$BUILD" 20
e2e_make_database "$DRIVER"
e2e_seed_fake_profile fake-local

e2e_driver_control
e2e_start_program "$DRIVER"
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "start-up did not finish"
PROFILE="\"id\":\"fake-local\",\"active\":true,\"model\":\"fake-model-a\",\"base_url\":\"http://127.0.0.1:$FAKE_PORT/v1\""
TRANSLATE='{"request":{"text":"Hello","language":{"mode":"auto","primary_target":"zh-CN","secondary_target":"en"}}}'
expect_locked() {  # WHAT
  [[ "$REPLY_TEXT" == error*'"code":"SECRET_STORE_FAILED"'*'系统安全存储已锁定'* ]] || e2e_fail "$1: $REPLY_TEXT"
}

e2e_request call settings update_provider_profile "{\"update\":{$PROFILE,\"secret_change\":{\"action\":\"replace\",\"value\":\"$KEY\"}}}"
[[ "$REPLY_TEXT" == ok* ]] || e2e_fail "storing the key: $REPLY_TEXT"
e2e_request call main start_translation "$TRANSLATE"
[[ "$REPLY_TEXT" == ok* ]] || e2e_fail "translation with the keyring unlocked: $REPLY_TEXT"
e2e_wait_until "the translation's request" 20 grep -q "^REQUEST POST /v1/chat/completions" "$FAKE_OUT"

timeout 20 dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
  org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null ||
  e2e_fail "could not lock the keyring"
SENT=$(grep -c "^REQUEST" "$FAKE_OUT")

e2e_request call main start_translation "$TRANSLATE"
expect_locked "translation with the keyring locked"
e2e_request call settings list_provider_profiles '{}'
expect_locked "profile list with the keyring locked"
e2e_request call settings test_provider_profile '{"request":{"id":"fake-local"}}'
expect_locked "connection test with the keyring locked"
e2e_request call settings list_provider_models '{"request":{"id":"fake-local"}}'
expect_locked "model list with the keyring locked"
e2e_request call settings update_provider_profile "{\"update\":{$PROFILE,\"secret_change\":{\"action\":\"unchanged\"}}}"
expect_locked "re-saving with the key unchanged"
[ "$(grep -c "^REQUEST" "$FAKE_OUT")" = "$SENT" ] || e2e_fail "a request went out with the keyring locked"
kill -0 "$E2E_PID" || e2e_fail "the program ended"

e2e_request call main get_startup_status '{}'
[ "$REPLY_TEXT" = 'ok {"status":"ready"}' ] || e2e_fail "start-up status: $REPLY_TEXT"

# The prompter may run again: reads now show the unlock prompt; the user declines each one.
rm "$XDG_DATA_HOME"/dbus-1/services/org.gnome.keyring.*Prompter.service
dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.ReloadConfig >/dev/null ||
  e2e_fail "the bus did not reload its configuration"
prompt_window() { xdotool search --name "^Unlock Login Keyring$" 2>/dev/null | head -n1; }
FIRST=$((E2E_REQUEST + 1))
E2E_REQUEST=$((E2E_REQUEST + 2))
echo "$FIRST call main start_translation $TRANSLATE" >"$TERVIA_DRIVER_CONTROL"
echo "$((FIRST + 1)) call settings list_provider_profiles {}" >"$TERVIA_DRIVER_CONTROL"
prompts=0
deadline=$((SECONDS + 60))
until grep -qF "[driver] reply $FIRST " "$E2E_OUT" && grep -qF "[driver] reply $((FIRST + 1)) " "$E2E_OUT"; do
  [ $SECONDS -lt $deadline ] || e2e_fail "the reads did not end (prompts declined: $prompts)"
  win=$(prompt_window)
  if [ -n "$win" ] && xdotool windowfocus --sync "$win" key Escape 2>/dev/null; then
    prompts=$((prompts + 1))
    # Wait until that prompt is gone before looking for the next one.
    e2e_wait_until "the declined prompt to close" 20 bash -c "[ -z \"\$(xdotool search --name '^Unlock Login Keyring\$' 2>/dev/null)\" ]"
  fi
  sleep 0.05
done
[ "$prompts" -ge 1 ] || e2e_fail "no unlock prompt was shown"
for id in "$FIRST" "$((FIRST + 1))"; do
  REPLY_TEXT=$(grep -F "[driver] reply $id " "$E2E_OUT" | head -n1 | cut -d' ' -f4-)
  expect_locked "a read whose unlock prompt was declined"
done
[ "$(grep -c "^REQUEST" "$FAKE_OUT")" = "$SENT" ] || e2e_fail "a request went out with the keyring locked"
echo "declined $prompts prompt(s)"
echo "PASS"
