#!/usr/bin/env bash
# Runs the real corvane on the current X display with private folders, no session bus, no
# usbmuxd (or fake-usbmuxd with a scenario) and a release server nobody answers at; reports
# what it sees as "name: value" lines for the window tests.
# Usage: smoke.sh path/to/corvane shot.png [path/to/fake-usbmuxd scenario.json]
# SMOKE_STEPS, when set, is run after the first shot: steps split by ";", each one of
# "click X Y" (window coordinates), "key NAME" (an X key name) or "shot PATH"; every step
# is reported as "step: ..." once done.
# SMOKE_XRESOURCES, when set, is merged into the display's X resources first (xrdb), for
# example "Xft.dpi: 192" for a desktop scaled by two; the X server must run with -noreset,
# or it drops them when xrdb's connection, its last client, closes.
# With the fake, run it inside a private mount namespace (unshare -m): a fresh tmpfs over
# /run gives the fake the daemon's own path, /run/usbmuxd, which device listing always uses.
set -euo pipefail
corvane=$1
shot=$2
fake=${3:-}
scenario=${4:-}
tmp=$(mktemp -d)
pid=""
fake_pid=""
trap 'kill -KILL $pid $fake_pid 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/config/Corvane" "$tmp/cache" "$tmp/run" "$tmp/cwd"
chmod 700 "$tmp/run"
socket="$tmp/run/no-usbmuxd"
settle=1
if [ -n "$fake" ]; then
  mount -t tmpfs corvane-smoke /run || { echo "mount: /run refused"; exit 1; }
  socket=/run/usbmuxd
  "$fake" "$socket" "$scenario" >"$tmp/fake.out" &
  fake_pid=$!
  for _ in $(seq 200); do
    grep -q '^listening on' "$tmp/fake.out" 2>/dev/null && break
    sleep 0.05
  done
  grep -q '^listening on' "$tmp/fake.out" || { echo "fake-usbmuxd: not listening"; exit 1; }
  # The listing and the installed-app check answer over the fake before the shot (an
  # instrumented build among parallel tests needs the longer wait).
  settle=6
fi
printf '{"update_url":"http://127.0.0.1:9/latest"}' >"$tmp/config/Corvane/config.json"
before=$(sha256sum "$tmp/config/Corvane/config.json")

if [ -n "${SMOKE_XRESOURCES:-}" ]; then
  printf '%s\n' "$SMOKE_XRESOURCES" | xrdb -merge || { echo "xrdb: refused"; exit 1; }
fi

cd "$tmp/cwd"
env -u DBUS_SESSION_BUS_ADDRESS HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache" \
  XDG_RUNTIME_DIR="$tmp/run" USBMUXD_SOCKET_ADDRESS="$socket" CORVANE_THEME=dark \
  "$corvane" &
pid=$!

window=""
for _ in $(seq 100); do
  window=$(xdotool search --pid "$pid" --name '^Corvane$' 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
if [ -z "$window" ]; then echo "window: none"; exit 1; fi
# What the window shows now, as a hash of its pixels.
drawn() { import -window "$window" rgb:- 2>/dev/null | sha256sum; }
# Waits until the window shows something other than `$1` and has not changed for a second
# (up to 20 s): input draws a few frames and may start a transition, and a starved window
# (an instrumented build among parallel tests) draws them late.
settled_after() {
  local last now same=0
  last=$(drawn)
  for _ in $(seq 80); do
    sleep 0.25
    now=$(drawn)
    if [ "$now" = "$last" ]; then same=$((same + 1)); else same=0; fi
    [ "$now" != "$1" ] && [ "$same" -ge 4 ] && return
    last=$now
  done
}

# Waits (up to 20 s) until the window has drawn more than black and held it for a second.
first_frame() {
  for _ in $(seq 80); do
    [ "$(import -window "$window" -format '%[fx:mean]' info: 2>/dev/null || echo 0)" != 0 ] && break
    sleep 0.25
  done
  settled_after ""
}

# Three frames are drawn on the first input; give the first one time to land.
sleep "$settle"
first_frame

echo "class: $(xprop -id "$window" WM_CLASS | sed 's/^WM_CLASS(STRING) = //')"
hints=$(xprop -id "$window" WM_NORMAL_HINTS)
echo "minimum: $(echo "$hints" | sed -n 's/.*program specified minimum size: \([0-9]* by [0-9]*\).*/\1/p')"
echo "icon: $(xprop -id "$window" -notype 32c _NET_WM_ICON | head -n1 | sed -n 's/^_NET_WM_ICON = \([0-9]*\), \([0-9]*\),.*/\1 by \2/p')"
window_pid=$(xprop -id "$window" _NET_WM_PID | sed 's/.* = //')
[ "$window_pid" = "$pid" ] && echo "pid: ours" || echo "pid: $window_pid, not $pid"
import -window "$window" "$shot"
echo "shot: $(identify -format '%wx%h' "$shot")"

IFS=';' read -r -a steps <<<"${SMOKE_STEPS:-}"
for step in "${steps[@]}"; do
  read -r verb a b <<<"$step"
  before_step=""
  case "$verb" in
    click)
      # Hover first: the press lands on a frame that has already seen the pointer there.
      xdotool mousemove --window "$window" "$a" "$b"
      sleep 0.3
      before_step=$(drawn)
      xdotool click 1
      ;;
    key)
      before_step=$(drawn)
      xdotool key "$a"
      ;;
    shot) import -window "$window" "$a" ;;
    "") continue ;;
    *) echo "step: unknown $verb"; exit 1 ;;
  esac
  [ -z "$before_step" ] || settled_after "$before_step"
  echo "step: $verb${a:+ $a}${b:+ $b}"
done

kill -TERM "$pid"
status=timeout
for _ in $(seq 100); do
  if ! kill -0 "$pid" 2>/dev/null; then
    set +e
    wait "$pid"
    status=$?
    set -e
    break
  fi
  sleep 0.1
done
echo "exit: $status"
[ "$(sha256sum "$tmp/config/Corvane/config.json")" = "$before" ] && echo "config: untouched" || echo "config: changed"
[ -e "$tmp/cwd/imgui.ini" ] && echo "imgui.ini: written" || echo "imgui.ini: none"
