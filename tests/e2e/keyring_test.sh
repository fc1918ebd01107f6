#!/usr/bin/env bash
# The key store against a real gnome-keyring daemon: a private D-Bus session, a fresh HOME and runtime
# folder, an unlocked login keyring. Runs the live key-store tests, then checks the stored item with the
# Secret Service's own client: attributes as written, and a label that never shows the key.
# Arguments: the build folder, the source folder.
set -euo pipefail
build="$1"
tests="$build/tests/secrets_test"
[ -x "$tests" ] || { echo "missing $tests"; exit 1; }
for tool in dbus-run-session gnome-keyring-daemon secret-tool; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)"; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/tervia-keyring-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"

env -i PATH="$PATH" HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/home/.local/share" \
  TESTS="$tests" dbus-run-session -- bash -euo pipefail -c '
    # A fresh login keyring, created unlocked with this password; the daemon lives as long as the session.
    eval "$(printf pw | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
    TERVIA_LIVE_KEYRING=1 "$TESTS" --gtest_filter="SystemSecretStoreLive.*" --gtest_brief=1

    out="$(secret-tool search --all service com.pelnor.tervia-translator account translation-provider:inspect-me 2>&1)"
    echo "$out" | grep -q "^attribute.account = translation-provider:inspect-me$" || { echo "$out"; exit 1; }
    echo "$out" | grep -q "^attribute.service = com.pelnor.tervia-translator$" || { echo "$out"; exit 1; }
    label="$(echo "$out" | grep "^label = " || true)"
    [ -n "$label" ] || { echo "no label: $out"; exit 1; }
    case "$label" in *sk-label-check*) echo "the label shows the key: $label"; exit 1;; esac
    [ "$(secret-tool lookup service com.pelnor.tervia-translator account translation-provider:inspect-me)" = sk-label-check ]
    echo "keyring: ok"
  '
