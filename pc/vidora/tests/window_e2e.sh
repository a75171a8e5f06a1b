#!/usr/bin/env bash
# vidora-host --window under Xvfb, judged by screenshots of the X screen:
# - the SMPTE bars of the test server's H.264 and MJPEG streams, 1:1, grey
#   at the left and blue at the right;
# - the camera of scripts/run-camera, its H.264 and MJPEG profiles: the
#   window shows what ffmpeg decodes from the same stream (the scene and
#   the date and time the camera stamps at the top left).
# The screenshots stay in OUT_DIR as PNG for a person to look at.
#   window_e2e.sh SOURCE_DIR BUILD_DIR OUT_DIR
set -euo pipefail
src=${1:?source dir}
shift
# shellcheck source=pc/vidora/tests/xvfb_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/xvfb_lib.sh"
begin_work "$@"
start_xvfb 90 140

# show NAME URL WxH: vidora-host plays URL in a window of that size; the X
# screen is taken while the window shows pictures ($work/NAME.ppm, and
# $out/window-NAME.png), then a click in the window ends the host.
show() {
  local name=$1 url=$2 size=$3
  local w=${size%x*} h=${size#*x}
  "$bin/vidora-host" --root "$work/root-$name" --window --size "$size" --set StretchToFit=0 \
    --set "MediaURL=$url" --set RTSPStream=TCP \
    -e "call Play" -e "wait OnConnected 60s" -e "pump 2s" -e "shot $work/inside-$name.png" \
    -e "wait OnLButtonUp 120s" -e "call Stop" -e quit > "$work/host-$name.log" 2>&1 &
  local host=$!
  if ! wait_for 1200 grep -q "^shot " "$work/host-$name.log"; then
    kill $host 2>/dev/null || true; wait $host 2>/dev/null || true
    echo "$name: no picture in the window"; cat "$work/host-$name.log"; return 1
  fi
  screen_shot "$work/$name.ppm" "$out/window-$name.png"
  # The window is centred on the screen; a click in it ends the host.
  xdotool mousemove $(((screen_w + w) / 2 - 5)) $(((screen_h + h) / 2 - 5)) click 1
  local rc=0
  wait $host || rc=$?
  [ $rc = 0 ] || { echo "$name: vidora-host ended with $rc"; cat "$work/host-$name.log"; return 1; }
}

# Compares pictures in PPM files (python, no libraries).
cat > "$work/judge.py" <<'PY'
import sys

from screen_ppm import read_ppm as ppm, pixel as px

def window(screen, w, h):
    sw, sh, _ = screen
    return (sw - w) // 2, (sh - h) // 2

def hue(p):
    if max(p) < 60: return "k"
    if max(p) - min(p) < 50: return "w"
    return "b" if p[2] == max(p) else "r" if p[0] == max(p) else "g"

cmd = sys.argv[1]
if cmd == "bars":  # SCREEN W H: grey bar at the left, blue at the right
    screen, w, h = ppm(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    x0, y0 = window(screen, w, h)
    print(hue(px(screen, x0 + 10, y0 + 20)), hue(px(screen, x0 + w - 10, y0 + 20)))
elif cmd == "camera":  # SCREEN REF: the window shows the reference picture
    screen, ref = ppm(sys.argv[2]), ppm(sys.argv[3])
    w, h, _ = ref
    x0, y0 = window(screen, w, h)
    same = 0
    for y in range(0, h, 2):
        for x in range(0, w, 2):
            a, b = px(screen, x0 + x, y0 + y), px(ref, x, y)
            same += max(abs(a[i] - b[i]) for i in range(3)) <= 24
    share = same / ((h + 1) // 2 * ((w + 1) // 2))
    # The stamped date and time: a dark band with lighter glyphs at the
    # top left of the picture, in the window as in the stream.
    def stamp(pic, ox, oy):
        dark = light = 0
        for y in range(4, 30):
            for x in range(4, min(w, 240)):
                v = sum(px(pic, ox + x, oy + y)) // 3
                dark += v < 40
                light += v > 105
        return dark, light
    wd, wl = stamp(screen, x0, y0)
    rd, rl = stamp(ref, 0, 0)
    ok = share >= 0.85 and wd > 500 and wl > 200 and rd > 500 and rl > 200
    print(f"{'ok' if ok else 'DIFFERENT'}: {share:.1%} of the window agrees with ffmpeg's picture;"
          f" stamp dark/light pixels: window {wd}/{wl}, stream {rd}/{rl}")
    sys.exit(0 if ok else 1)
PY

status=0

# The test server's bars.
start_rtsptestd "$bin" "$work"
for mount in h264 mjpeg; do
  if ! show "bars-$mount" "rtsp://127.0.0.1:$port/$mount" 320x240; then status=1; continue; fi
  read -r left right < <(python3 "$work/judge.py" bars "$work/bars-$mount.ppm" 320 240) || true
  echo "bars-$mount: left $left right $right ($out/window-bars-$mount.png)"
  [ "$left" = w ] && [ "$right" = b ] || { echo "bars-$mount: the bars are not where they belong"; status=1; }
done

# The camera.
start_camera "$src" 600
h264=$(grep -o 'rtsp://[^ ]*/h264/[^ ]*' "$work/run-camera.out" | head -1)
mjpeg=$(grep -o 'rtsp://[^ ]*/mjpg/[^ ]*' "$work/run-camera.out" | head -1)
for profile in "h264 $h264 640x480" "mjpeg $mjpeg 320x240"; do
  read -r name url size <<< "$profile"
  [ -n "$url" ] || { echo "camera-$name: run-camera names no such stream"; status=1; continue; }
  if ! show "camera-$name" "$url" "$size"; then status=1; continue; fi
  ffmpeg -v error -y -rtsp_transport tcp -timeout 20000000 -i "$url" -frames:v 1 \
    "$work/ref-$name.ppm" || { echo "camera-$name: ffmpeg got no picture"; status=1; continue; }
  ffmpeg -v error -y -i "$work/ref-$name.ppm" "$out/ffmpeg-camera-$name.png" || true
  verdict=$(python3 "$work/judge.py" camera "$work/camera-$name.ppm" "$work/ref-$name.ppm") || status=1
  echo "camera-$name: $verdict ($out/window-camera-$name.png)"
done
exit $status
