#!/usr/bin/env bash
# The idle window's processor time: corvane started as the smoke test starts it (private
# folders, no bus, no usbmuxd, dark theme), left alone 3 s, then its user and system time
# over the next 10 s from /proc. Run under a display:
#   xvfb-run -a -s '-screen 0 1280x800x24' bench/window_idle.sh build/corvane/corvane
set -euo pipefail
corvane=$1
tmp=$(mktemp -d)
trap 'kill -KILL "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/config/Corvane" "$tmp/cache" "$tmp/run"
chmod 700 "$tmp/run"
printf '{"update_url":"http://127.0.0.1:9/latest"}' >"$tmp/config/Corvane/config.json"
env -u DBUS_SESSION_BUS_ADDRESS HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache" \
  XDG_RUNTIME_DIR="$tmp/run" USBMUXD_SOCKET_ADDRESS="$tmp/run/no-usbmuxd" CORVANE_THEME=dark "$corvane" &
pid=$!
sleep 3
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
before=$(ticks)
sleep 10
after=$(ticks)
hz=$(getconf CLK_TCK)
echo "idle cpu over 10 s: $(echo "scale=3; ($after - $before) / $hz" | bc) s (load: $(cut -d' ' -f1-3 /proc/loadavg))"
kill -TERM "$pid"
wait "$pid" || true
