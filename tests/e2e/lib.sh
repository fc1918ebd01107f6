# End-to-end harness: sourced by tests/e2e/*_test.sh and bench scripts.
#
#   e2e_start_session        fresh HOME/XDG folders, Xvfb (own display), private D-Bus session, unlocked
#                            gnome-keyring, xcompmgr (not with E2E_COMPOSITOR=none); everything is stopped on exit;
#                            UBSAN_OPTIONS with the suppressions of tests/e2e/ubsan.supp
#   e2e_start_compositor / e2e_stop_compositor   starts or stops xcompmgr
#   e2e_start_program BIN    starts BIN in the session (stdout/stderr to $E2E_DIR/<n>.out/.err); sets
#                            E2E_PID and E2E_OUT
#   e2e_wait_for_line FILE TEXT [SECS]     waits until FILE holds a line containing TEXT
#   e2e_wait_window NAME [SECS]            waits for a mapped window titled NAME; prints its id
#   e2e_geometry ID          prints "X Y WIDTH HEIGHT" of a window
#   e2e_screenshot ID FILE   saves a PNG of a window (or "root")
#   e2e_wait_height ID OP N SECS WHAT      waits until the window's height OP N holds (OP: -lt, -gt, ...)
#   e2e_fail TEXT            reports and fails
#   e2e_has_placeholder_pages BUILD        true when the program carries placeholder pages instead of the front end
#   e2e_skip_without_pages BUILD           ends the test as passed, saying so, when it does
#
# With a test driver (tests/drivers) that reads requests from a control pipe:
#   e2e_driver_control       makes the pipe and exports TERVIA_DRIVER_CONTROL; call before e2e_start_program
#   e2e_request VERB ARGS... sends one request; sets REPLY_TEXT to its reply ("ok <json>" or "error <json>")
#   e2e_page_calls LABEL COMMAND           how often the LABEL window's page has called COMMAND
#   e2e_wait_page_calls LABEL COMMAND N    waits until it has called COMMAND at least N times
#   e2e_save_preferences LOCALE THEME      saves the preferences with that locale and theme
#   e2e_wait_fitted LABEL ID WHAT          waits until window ID is as high as its page last asked for and no new
#                                          size request came for half a second; sets E2E_FITTED to that height
#   e2e_page_eval LABEL EXPRESSION         the expression's value in the LABEL window's page; sets REPLY_TEXT
#   e2e_wait_page LABEL WHAT EXPRESSION    waits until the expression is true in the LABEL window's page
#   e2e_click LABEL SELECTOR [WHAT]        waits until the element the CSS selector names in the LABEL window's page
#                                          can take a click (drawn, enabled, still, on top), then clicks its centre
#   e2e_click_place LABEL SELECTOR         clicks where the element is, even when it is disabled
#   e2e_type_into LABEL SELECTOR TEXT      clicks an empty field, types TEXT once it has the focus, waits until it
#                                          holds all of it
#   e2e_wait_look LABEL LOCALE THEME       waits until the LABEL window's page shows that language and theme
#
# Safe under `ctest -j`: every session has its own temp folder, display (-displayfd) and bus.
set -u

E2E_PIDS=()
E2E_DIR=""

e2e_fail() {
  echo "FAIL: $*" >&2
  if [ -n "$E2E_DIR" ]; then
    for f in "$E2E_DIR"/*.out "$E2E_DIR"/*.err; do
      [ -f "$f" ] || continue
      echo "--- $f" >&2
      tail -n 40 "$f" >&2
    done
  fi
  exit 1
}

e2e_cleanup() {
  # Only the script's own shell cleans up. A shell forked from it (a `( ... ) &` watchdog, a command
  # substitution) keeps this trap until it has reset its traps, and one killed in that window would
  # otherwise stop the session and remove its folder while the script runs on. The process's own id is
  # read from /proc: $BASHPID can still hold the parent's there.
  local self pid
  read -r self _ </proc/self/stat
  [ "$self" = "$$" ] || return 0
  # A recorded process that ended long ago may have left its id to another session's process (ids wrap
  # quickly on a busy machine): only a live process of this session, or its group, is signalled.
  for pid in "${E2E_PIDS[@]}"; do
    # Each program runs in its own process group: its WebKit helpers go with it.
    e2e_ours "$pid" || continue
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  done
  sleep 0.2
  for pid in "${E2E_PIDS[@]}"; do
    e2e_ours "$pid" || continue
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  done
  # What outlived its group's leader (a helper of a program that ended) still carries the session's HOME.
  for pid in /proc/[0-9]*; do
    pid=${pid#/proc/}
    [ "$pid" != "$$" ] && e2e_ours "$pid" && kill -KILL "$pid" 2>/dev/null
  done
  if [ -n "$E2E_DIR" ] && [ -z "${E2E_KEEP:-}" ]; then
    chmod -R u+rwx "$E2E_DIR" 2>/dev/null || true
    rm -rf "$E2E_DIR"
  fi
}

# True while PID is a process of this session: every one of them is started with the session's HOME.
e2e_ours() {
  [ -n "$E2E_DIR" ] && grep -qzxF -- "HOME=$E2E_DIR/home" "/proc/$1/environ" 2>/dev/null
}

# Runs a command in a new process group and records its pid for cleanup.
e2e_spawn() {
  setsid "$@" &
  local pid=$!
  E2E_PIDS+=("$pid")
  echo "$pid"
}

E2E_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

e2e_start_session() {
  E2E_DIR=$(mktemp -d "${TMPDIR:-/tmp}/tervia-e2e.XXXXXX")
  # In the sanitizer builds: the known false reports of uninstrumented libraries are suppressed (ubsan.supp),
  # and a report names its stack.
  export UBSAN_OPTIONS="suppressions=$E2E_LIB_DIR/ubsan.supp:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  trap e2e_cleanup EXIT
  export HOME="$E2E_DIR/home"
  export XDG_DATA_HOME="$HOME/.local/share"
  export XDG_CONFIG_HOME="$HOME/.config"
  export XDG_CACHE_HOME="$HOME/.cache"
  export XDG_RUNTIME_DIR="$E2E_DIR/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  # A steady text caret: screenshots of a window with a focused field can then settle.
  mkdir -p "$XDG_CONFIG_HOME/gtk-3.0"
  printf '[Settings]\ngtk-cursor-blink = false\n' >"$XDG_CONFIG_HOME/gtk-3.0/settings.ini"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK WAYLAND_DISPLAY
  export GDK_BACKEND=x11
  export NO_AT_BRIDGE=1

  # X server on the first free display; it writes the number to the fd we give it.
  local fifo="$E2E_DIR/display.fifo"
  mkfifo "$fifo"
  setsid Xvfb -displayfd 3 -screen 0 "${E2E_SCREEN:-1280x800x24}" -nolisten tcp -noreset 3>"$fifo" \
    >"$E2E_DIR/xvfb.log" 2>&1 &
  E2E_PIDS+=("$!")
  local num
  read -r -t 20 num <"$fifo" || e2e_fail "Xvfb did not start"
  export DISPLAY=":$num"
  # No key autorepeat: on a busy machine xdotool's release can come later than the repeat delay, and the
  # server would then type the held key again (one Return pressed, two activations seen).
  xset r off || e2e_fail "xset r off failed"

  # Private session bus.
  local bus_info
  bus_info=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 \
    --address="unix:path=$XDG_RUNTIME_DIR/bus") || e2e_fail "dbus-daemon did not start"
  export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus_info" | sed -n 1p)
  E2E_PIDS+=("$(echo "$bus_info" | sed -n 2p)")

  # Unlocked login keyring with an empty password, on that bus.
  printf '\n' | setsid gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$E2E_DIR/keyring.out" 2>"$E2E_DIR/keyring.log" &
  E2E_PIDS+=("$!")
  local deadline=$((SECONDS + 10))
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetNameOwner \
      string:org.freedesktop.secrets >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || e2e_fail "gnome-keyring-daemon did not start"
    sleep 0.05
  done

  # Compositor, so transparent windows and screenshots look as on a desktop (E2E_COMPOSITOR=none: without).
  [ "${E2E_COMPOSITOR:-xcompmgr}" = none ] || e2e_start_compositor
}

E2E_COMPOSITOR_PID=""
e2e_start_compositor() {
  setsid xcompmgr >>"$E2E_DIR/xcompmgr.log" 2>&1 &
  E2E_COMPOSITOR_PID=$!
  E2E_PIDS+=("$E2E_COMPOSITOR_PID")
}

e2e_stop_compositor() {
  [ -n "$E2E_COMPOSITOR_PID" ] || return 0
  kill -TERM "$E2E_COMPOSITOR_PID" 2>/dev/null
  wait "$E2E_COMPOSITOR_PID" 2>/dev/null
  E2E_COMPOSITOR_PID=""
}

E2E_RUNS=0
e2e_start_program() {
  E2E_RUNS=$((E2E_RUNS + 1))
  E2E_OUT="$E2E_DIR/run$E2E_RUNS.out"
  E2E_ERR="$E2E_DIR/run$E2E_RUNS.err"
  setsid "$@" >"$E2E_OUT" 2>"$E2E_ERR" </dev/null &
  E2E_PID=$!
  E2E_PIDS+=("$E2E_PID")
}

e2e_wait_for_line() {
  local file=$1 text=$2 secs=${3:-30}
  local deadline=$((SECONDS + secs))
  while [ $SECONDS -lt $deadline ]; do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# Waits until COMMAND succeeds, polling every 50 ms; fails the test after SECS.
e2e_wait_until() {  # WHAT SECS COMMAND...
  local what=$1 secs=$2
  shift 2
  local deadline=$((SECONDS + secs))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || e2e_fail "timed out waiting for $what"
    sleep 0.05
  done
}

e2e_wait_window() {
  local name=$1 secs=${2:-30}
  local deadline=$((SECONDS + secs)) id
  while [ $SECONDS -lt $deadline ]; do
    id=$(xdotool search --onlyvisible --name "^${name}\$" 2>/dev/null | head -n1)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.05
  done
  return 1
}

e2e_geometry() {
  xwininfo -id "$1" | awk '
    /Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
    /Width:/ {w=$NF} /Height:/ {h=$NF}
    END {print x, y, w, h}'
}

e2e_wait_height() {
  local id=$1 op=$2 n=$3 deadline=$((SECONDS + $4)) what=$5 h
  while :; do
    read -r _ _ _ h < <(e2e_geometry "$id")
    [ "$h" "$op" "$n" ] && return 0
    [ $SECONDS -lt $deadline ] || e2e_fail "$what ($h high)"
    sleep 0.05
  done
}

e2e_screen_size() {
  xwininfo -root | awk '/Width:/ {w=$NF} /Height:/ {h=$NF} END {print w, h}'
}

e2e_screenshot() {
  local id=$1 file=$2
  if [ "$id" = root ]; then
    import -display "$DISPLAY" -window root "$file"
  else
    import -display "$DISPLAY" -window "$id" "$file"
  fi
}

# Saves a screenshot of a window once it has stopped changing (two shots alike, 0.4 s apart); fails after
# 20 s of change.
e2e_settled_screenshot() {  # ID FILE
  local previous="" current deadline=$((SECONDS + 20))
  while :; do
    e2e_screenshot "$1" "$2"
    current=$(convert "$2" rgba:- | md5sum)
    [ "$current" = "$previous" ] && return 0
    [ $SECONDS -lt $deadline ] || e2e_fail "the window kept changing ($(basename "$2"))"
    previous=$current
    sleep 0.4
  done
}

# Prints the colour of one pixel of a PNG as "R G B" (0-255).
e2e_pixel() {
  convert "$1" -format "%[fx:int(255*p{$2,$3}.r)] %[fx:int(255*p{$2,$3}.g)] %[fx:int(255*p{$2,$3}.b)]" info:
}

# Where screenshots for review go: <build>/e2e-screenshots.
e2e_shot_dir() {
  local dir="$1/e2e-screenshots"
  mkdir -p "$dir"
  echo "$dir"
}

e2e_has_placeholder_pages() {
  grep -q "placeholder_pages" "$1/generated/pages_dir.txt" 2>/dev/null
}

e2e_skip_without_pages() {
  if e2e_has_placeholder_pages "$1"; then
    echo "the program carries placeholder pages (front end not built): nothing to check"
    exit 0
  fi
}

E2E_REQUEST=0
e2e_driver_control() {
  export TERVIA_DRIVER_CONTROL="$E2E_DIR/control"
  mkfifo "$TERVIA_DRIVER_CONTROL"
}

e2e_request() {
  E2E_REQUEST=$((E2E_REQUEST + 1))
  echo "$E2E_REQUEST $*" >"$TERVIA_DRIVER_CONTROL"
  e2e_wait_for_line "$E2E_OUT" "[driver] reply $E2E_REQUEST " 20 || e2e_fail "no reply to: $*"
  REPLY_TEXT=$(grep -F "[driver] reply $E2E_REQUEST " "$E2E_OUT" | head -n1 | cut -d' ' -f4-)
}

e2e_page_calls() { grep -cF "[driver] call $1 $2" "$E2E_OUT"; }

e2e_wait_page_calls() {
  local deadline=$((SECONDS + 20))
  until [ "$(e2e_page_calls "$1" "$2")" -ge "$3" ]; do
    [ $SECONDS -lt $deadline ] || e2e_fail "$1 did not call $2 $3 time(s)"
    sleep 0.05
  done
}

e2e_save_preferences() {
  e2e_request call settings save_app_preferences \
    "{\"preferences\":{\"theme\":\"$2\",\"primary_target\":\"zh-CN\",\"secondary_target\":\"en\",\"locale\":\"$1\",\"hotkey_double_copy\":true,\"hotkey_alt_space\":true}}"
  [ "$REPLY_TEXT" = "ok null" ] || e2e_fail "preferences not saved: $REPLY_TEXT"
}

# The height of the last size request of a page, as the page sends it (it may have a fraction).
e2e_last_requested_height() {
  grep -F "[driver] call $1 resize_adaptive_window " "$E2E_OUT" | tail -n1 | grep -o '"contentHeight":[0-9.]*' | cut -d: -f2
}

e2e_wait_fitted() {
  local label=$1 id=$2 what=$3 deadline=$((SECONDS + 20)) h want before
  while :; do
    before=$(e2e_page_calls "$label" resize_adaptive_window)
    want=$(e2e_last_requested_height "$label")
    read -r _ _ _ h < <(e2e_geometry "$id")
    if [ -n "$want" ] && [ "$h" = "${want%.*}" ]; then
      sleep 0.5
      [ "$(e2e_page_calls "$label" resize_adaptive_window)" = "$before" ] && break
    fi
    [ $SECONDS -lt $deadline ] || e2e_fail "$what is $h high, its page asked for $want"
    sleep 0.05
  done
  E2E_FITTED=$h
}

e2e_page_eval() { e2e_request eval "$1" "$2"; }

e2e_wait_page() {  # LABEL WHAT EXPRESSION
  local deadline=$((SECONDS + 30))
  while :; do
    e2e_request eval "$1" "$3"
    [ "$REPLY_TEXT" = "ok true" ] && return 0
    [ $SECONDS -lt $deadline ] || e2e_fail "timed out waiting for $2 ($REPLY_TEXT)"
    sleep 0.05
  done
}

# The element's box is read from the page at the moment of the click, so a layout change moves the click
# with it; a real pointer click (XTEST) then lands on its centre.
e2e_click() {  # LABEL SELECTOR [WHAT]
  local deadline=$((SECONDS + 30)) x y
  while :; do
    e2e_request box "$1" "$2"
    case "$REPLY_TEXT" in ok*) break ;; esac
    [ $SECONDS -lt $deadline ] || e2e_fail "${3:-$2 in $1} could not be clicked ($REPLY_TEXT)"
    sleep 0.05
  done
  x=$(printf '%s' "$REPLY_TEXT" | grep -o '"x":-\?[0-9]*' | cut -d: -f2)
  y=$(printf '%s' "$REPLY_TEXT" | grep -o '"y":-\?[0-9]*' | cut -d: -f2)
  xdotool mousemove --sync "$x" "$y" click 1
}

# A click where an element is, whether or not it takes clicks (a disabled button): for "nothing happens" checks.
e2e_click_place() {  # LABEL SELECTOR
  local x y
  e2e_request place "$1" "$2"
  case "$REPLY_TEXT" in ok*) ;; *) e2e_fail "$2 in $1 is not there ($REPLY_TEXT)" ;; esac
  x=$(printf '%s' "$REPLY_TEXT" | grep -o '"x":-\?[0-9]*' | cut -d: -f2)
  y=$(printf '%s' "$REPLY_TEXT" | grep -o '"y":-\?[0-9]*' | cut -d: -f2)
  xdotool mousemove --sync "$x" "$y" click 1
}

# Keys and clicks reach a page on separate queues: a field is typed into once it holds the focus, and what
# follows waits until it holds the whole text (compared by length, so a typed key never goes into a request).
e2e_type_into() {  # LABEL SELECTOR TEXT
  local field="document.querySelector('$2')"
  e2e_click "$1" "$2"
  e2e_wait_page "$1" "the focus in $2" "document.activeElement === $field"
  xdotool type --delay 5 -- "$3"
  e2e_wait_page "$1" "the text typed into $2" "$field.value.length === ${#3}"
}

# The page's interface language is its catalogue's (the root's global `$i18n`); its theme is the root's class.
e2e_wait_look() {  # LABEL LOCALE THEME
  local dark=false
  [ "$3" = dark ] && dark=true
  e2e_wait_page "$1" "the $1 page in $2 and $3" "(() => { const app = document.getElementById('app')?.__vue_app__; \
return !!app && app.config.globalProperties.\$i18n.locale === '$2' && \
document.documentElement.classList.contains('dark') === $dark })()"
}
