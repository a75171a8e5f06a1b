#!/usr/bin/env bash
# Full screen in vidora-host --window on an X screen of 1280 x 1024 (larger
# than 1024 x 768, so a window of a fixed size would not fill it): the
# full-screen window stands at the screen's corner with the screen's size,
# over the host's own window, and the test server's bars fill it to the
# right and bottom edges. The screenshot stays in OUT_DIR.
#   fullscreen_window_e2e.sh BUILD_DIR OUT_DIR
set -euo pipefail
# shellcheck source=pc/vidora/tests/xvfb_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/xvfb_lib.sh"
begin_work "$@"
screen_w=1280 screen_h=1024
start_xvfb 191 240
start_rtsptestd "$bin" "$work"

"$bin/vidora-host" --root "$work/root" --window --size 320x240 --set StretchToFit=0 \
  --set RTSPStream=TCP --set "MediaURL=rtsp://127.0.0.1:$port/h264" \
  -e "call Play" -e "wait OnConnected 60s" -e "pump 1s" -e "put FullScreen 1" -e "pump 2s" \
  -e "get FullScreen" -e "shot $work/full.png" -e "pump 60s" -e "call Stop" -e quit \
  > "$work/host.log" 2>&1 &
host=$!
pids+=($host)
if ! wait_for 1200 grep -q "^shot " "$work/host.log"; then
  echo "no full-screen picture"; cat "$work/host.log"; exit 1
fi
sleep 0.5
screen_shot "$work/full.ppm" "$out/fullscreen-1280x1024.png"
status=0
geometry=$(xdotool search --name '^Vidora$' getwindowgeometry --shell | grep -E '^(X|Y|WIDTH|HEIGHT)=' | tr '\n' ' ')
echo "full-screen window: $geometry($out/fullscreen-1280x1024.png)"
[ "$geometry" = "X=0 Y=0 WIDTH=1280 HEIGHT=1024 " ] || { echo "the full-screen window does not cover the screen"; status=1; }

# The bars reach every edge: grey at the top left, blue at the top right,
# and the bottom row is picture, not the empty screen around a window.
verdict=$(python3 - "$work/full.ppm" <<'PY'
import sys
from screen_ppm import read_ppm, pixel
screen = read_ppm(sys.argv[1])
w, h, _ = screen
at = lambda x, y: pixel(screen, x, y)
def hue(p):
    if max(p) < 60: return "k"
    if max(p) - min(p) < 50: return "w"
    return "b" if p[2] == max(p) else "r" if p[0] == max(p) else "g"
lit = sum(max(at(x, h - 3)) >= 60 for x in range(0, w, 4))
# The host's own window stood at (0, 0), 320 x 240, showing the picture at
# its own size: the full-screen window must cover it. The bars are
# vertical, so each point of that corner has the hue of the same column
# lower down (y 400, still in the bars); a point that differs is the host's
# window showing through. Columns at a bar's edge are left out.
edge = lambda x: len({hue(at(c, 400)) for c in range(max(0, x - 3), x + 4)}) > 1
points = [(x, y) for x in range(2, 320, 6) for y in range(2, 240, 6) if not edge(x)]
through = sum(hue(at(x, y)) != hue(at(x, 400)) for x, y in points)
print(w, h, hue(at(10, 20)), hue(at(w - 10, 20)), lit * 4 * 100 // w, through * 100 // len(points))
PY
)
read -r sw sh left right bottom corner <<< "$verdict"
echo "screen ${sw}x${sh}: top left $left, top right $right, bottom row ${bottom}% lit, ${corner}% of the host window's corner differs from the picture"
[ "$corner" -le 1 ] || { echo "the host's window shows over the full-screen picture"; status=1; }
[ "$sw" = 1280 ] && [ "$sh" = 1024 ] || { echo "the screen is not 1280 x 1024"; status=1; }
[ "$left" = w ] && [ "$right" = b ] || { echo "the bars do not span the screen"; status=1; }
[ "$bottom" -ge 20 ] || { echo "the picture does not reach the bottom of the screen"; status=1; }
grep -q "^FullScreen = True" "$work/host.log" || { echo "full screen is not on"; cat "$work/host.log"; status=1; }
exit $status
