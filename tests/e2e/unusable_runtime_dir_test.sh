#!/usr/bin/env bash
# A runtime directory the program cannot use (a regular file; another user's folder, as su and sudo -u leave
# XDG_RUNTIME_DIR): the program still starts, its tray icon goes to a private folder in its cache folder, and a
# WARN line says why. A relative XDG_DATA_HOME is ignored (the data stay under ~/.local/share, nothing is made
# under the current directory).
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
# Absolute: the program is started from a folder of its own.
PROGRAM="$(cd "$BUILD" && pwd)/AppDir/usr/bin/tervia-translator"
HOST="$BUILD/tests/tervia-sni-host"

e2e_start_session
setsid "$HOST" watcher >"$E2E_DIR/watcher.out" 2>&1 &
E2E_PIDS+=("$!")
registered() { [ "$(grep -c "^registered " "$E2E_DIR/watcher.out")" -ge "$1" ]; }
FALLBACK="$XDG_CACHE_HOME/com.pelnor.tervia-translator"

printf 'x' >"$E2E_DIR/runtime-file"
OTHERS="$E2E_DIR/others-runtime"
mkdir -m 700 "$OTHERS"
# As root, a folder of nobody's; as a user, root's / (either way: not this user's).
if [ "$(id -u)" = 0 ]; then chown 65534:65534 "$OTHERS"; else OTHERS=/; fi
mkdir "$E2E_DIR/cwd"

run=0
wait_gone() { ! kill -0 "$PID" 2>/dev/null; }
for runtime in "$E2E_DIR/runtime-file" "$OTHERS"; do
  run=$((run + 1))
  # From a folder of its own, with a relative data folder: the data must not land there.
  cd "$E2E_DIR/cwd" || e2e_fail "no cwd"
  e2e_start_program env XDG_RUNTIME_DIR="$runtime" XDG_DATA_HOME=relative/share "$PROGRAM"
  cd - >/dev/null || e2e_fail "no way back"
  PID=$E2E_PID
  e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "run $run: start-up did not finish"
  grep -q "\[WARN\] 运行时目录不可用，托盘图标改存于 $FALLBACK: XDG_RUNTIME_DIR " "$E2E_OUT" ||
    e2e_fail "run $run: no WARN line for the runtime directory"
  e2e_wait_until "run $run: the tray item to register" 30 registered "$run"
  ICON=$("$HOST" menu | sed -n 's/^icon //p')
  [[ "$ICON" == "$FALLBACK/tervia-translator-$PID/"*-symbolic ]] || e2e_fail "run $run: icon $ICON"
  [ -f "$ICON.svg" ] || e2e_fail "run $run: no icon file at $ICON.svg"
  [ "$(stat -c %a "$(dirname "$ICON")")" = 700 ] || e2e_fail "run $run: the icon folder is not private"
  [ -f "$XDG_DATA_HOME/com.pelnor.tervia-translator/tervia_translator.db" ] || e2e_fail "run $run: no database in ~/.local/share"
  [ -z "$(ls -A "$E2E_DIR/cwd")" ] || e2e_fail "run $run: files under the current directory: $(ls -A "$E2E_DIR/cwd")"
  kill -TERM "$PID"
  e2e_wait_until "run $run: the program to quit" 30 wait_gone
  [ ! -e "$FALLBACK/tervia-translator-$PID" ] || e2e_fail "run $run: the icon folder was left behind"
done
echo "PASS"
