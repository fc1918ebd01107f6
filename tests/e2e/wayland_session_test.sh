#!/usr/bin/env bash
# A Wayland session: the program never reaches for the compositor (its windows must be X11 windows, placed,
# kept above and seen by the key listener) and runs on the session's X server (XWayland) instead.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
PROGRAM="$BUILD/AppDir/usr/bin/tervia-translator"
LISTENER="$BUILD/tests/tervia-socket-listener"

e2e_start_session
# The compositor's socket: the stand-in reports every client that connects.
SOCKET_OUT="$E2E_DIR/wayland.out"
setsid "$LISTENER" "$XDG_RUNTIME_DIR/wayland-0" >"$SOCKET_OUT" 2>&1 &
E2E_PIDS+=("$!")
e2e_wait_for_line "$SOCKET_OUT" "listening" 20 || e2e_fail "the socket did not open"

unset GDK_BACKEND
export WAYLAND_DISPLAY=wayland-0 XDG_SESSION_TYPE=wayland
e2e_start_program "$PROGRAM"
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "start-up did not finish"
e2e_wait_for_line "$E2E_OUT" "热键监听器已启动并运行中，等待键盘事件..." 30 || e2e_fail "the listener did not start"
e2e_wait_window "Tervia Translator" 30 >/dev/null || e2e_fail "main is not an X11 window"
# GTK opens its display before any window exists: by now a Wayland attempt would have been made. (The web
# views' own processes may paint through the compositor; only the program's windows matter here.)
if grep -qx "connected pid $E2E_PID" "$SOCKET_OUT"; then
  e2e_fail "the program connected to the Wayland compositor"
fi
echo "PASS"
