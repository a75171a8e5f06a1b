#!/usr/bin/env bash
# vidora-host --window against the test server under Xvfb: the real window
# shows the SMPTE bars of the H.264 and MJPEG streams, 1:1: a screenshot of
# the X screen (ImageMagick's import) has grey at the left, blue at the right.
#   window_e2e.sh BIN_DIR OUT_DIR
set -euo pipefail
bin=${1:?bin dir}
out=${2:?output dir}
mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

# A free display number and a free port.
disp=""
for n in $(seq 90 120); do [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || { disp=$n; break; }; done
[ -n "$disp" ] || { echo "no free display"; exit 1; }
Xvfb :$disp -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$bin/rtsptestd" --port "$port" --log "$work/server.log" &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/server.log" 2>/dev/null && [ -e /tmp/.X11-unix/X$disp ] && break; sleep 0.1; done

# Leaks are the unit tests' business; SDL and D-Bus keep memory for the
# life of the process.
export ASAN_OPTIONS=detect_leaks=0
status=0
for mount in h264 mjpeg; do
  shot="$out/window-$mount.png"
  DISPLAY=:$disp "$bin/vidora-host" --root "$work/root-$mount" --window --size 320x240 \
    --set StretchToFit=0 --set "MediaURL=rtsp://127.0.0.1:$port/$mount" --set RTSPStream=TCP \
    -e "call Play" -e "wait OnConnected 20s" -e "pump 2s" -e "shot $work/inside.png" \
    -e "quit" > "$work/host-$mount.log" 2>&1 &
  host=$!
  # The screen is taken while the host still shows its window.
  for _ in $(seq 300); do grep -q "^shot " "$work/host-$mount.log" && break; sleep 0.1; done
  DISPLAY=:$disp import -window root "$shot" || true
  wait $host || { echo "$mount: vidora-host failed"; cat "$work/host-$mount.log"; status=1; continue; }
  # The window is centred on the 800x600 screen: the picture's top left is
  # at (240, 180). Bars from the left: grey ... blue; black at the bottom.
  read -r left right < <(python3 - "$shot" <<'PY'
import sys, subprocess
def px(x, y):
    out = subprocess.run(["convert", sys.argv[1], "-format", "%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]",
                          "-crop", f"1x1+{x}+{y}", "info:"], capture_output=True, text=True).stdout.split()
    return tuple(int(v) for v in out)
def hue(p):
    r, g, b = p
    if max(p) < 60: return "k"
    if max(p) - min(p) < 50: return "w"
    return "b" if b == max(p) else "r" if r == max(p) else "g"
print(hue(px(240 + 10, 180 + 20)), hue(px(240 + 310, 180 + 20)))
PY
)
  echo "$mount: left $left right $right ($shot)"
  [ "$left" = w ] && [ "$right" = b ] || { echo "$mount: the bars are not where they belong"; status=1; }
done
exit $status
