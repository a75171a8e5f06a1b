#!/usr/bin/env bash
# The motion-window editor in vidora-host --window under Xvfb: the test
# server's bars with two motion windows over them; xdotool drags the first
# window with the mouse, the host reports MsgOut and the window's new
# rectangle on the 16-pixel grid; then the volume panel opens beside the
# windows, the window's picture shows both windows' labels and the panel's
# controls, and a click on Mute and a drag of the slider reach the panel. Screenshots of the X screen stay in OUT_DIR as PNG.
#   editor_window_e2e.sh BUILD_DIR OUT_DIR
set -euo pipefail
# shellcheck source=pc/vidora/tests/xvfb_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/xvfb_lib.sh"
begin_work "$@"
start_xvfb 141 190
start_rtsptestd "$bin" "$work"

# The picture is 320 x 240; the tool strip takes the rest of the window.
w=560 h=300
sets=(--set StretchToFit=0 --set MDMode=1 --set UIMode=1 --set RTSPStream=TCP
      --set "MediaURL=rtsp://127.0.0.1:$port/mjpeg"
      --set Motion_M0_X=32 --set Motion_M0_Y=32 --set Motion_M0_Width=64 --set Motion_M0_Height=64
      --set Motion_M1_X=176 --set Motion_M1_Y=112 --set Motion_M1_Width=80 --set Motion_M1_Height=48)
for n in 2 3 4 5 6 7 8 9; do sets+=(--set "Motion_M${n}_Enabled=0"); done
"$bin/vidora-host" --root "$work/root" --window --size ${w}x${h} "${sets[@]}" \
  -e "call Play" -e "wait OnConnected 60s" -e "pump 2s" -e "shot $work/before.png" \
  -e "wait MsgOut 120s" -e "pump 1s" -e "get Motion_M0_X" -e "get Motion_M0_Y" \
  -e "get Motion_M0_Width" -e "get Motion_M0_Height" -e "call Volume 1" -e "pump 2s" \
  -e "shot $work/after.png" -e "pump 8s" -e "call Stop" -e quit > "$work/host.log" 2>&1 &
host=$!
if ! wait_for 1200 grep -q "^shot .*before" "$work/host.log"; then
  kill $host 2>/dev/null || true; wait $host 2>/dev/null || true
  echo "no picture in the window"; cat "$work/host.log"; exit 1
fi
screen_shot "$work/before.ppm" "$out/editor-before.png"

# The window is centred on the screen. Window 1 is grabbed in its middle
# and moved 40 right and 20 down.
x0=$(((screen_w - w) / 2)) y0=$(((screen_h - h) / 2))
xdotool mousemove $((x0 + 64)) $((y0 + 64))
sleep 0.3
xdotool mousedown 1
for step in 1 2 3 4; do
  xdotool mousemove $((x0 + 64 + step * 10)) $((y0 + 64 + step * 5))
  sleep 0.2
done
sleep 0.5
xdotool mouseup 1

# The panel's own controls take the mouse: Mute is clicked and the slider's
# thumb is dragged from 50 to the left.
wait_for 1200 grep -q "^shot .*after" "$work/host.log" || true
xdotool mousemove $((x0 + 330)) $((y0 + 181))
sleep 0.3
xdotool click 1
sleep 0.3
xdotool mousemove $((x0 + 416)) $((y0 + 109))
sleep 0.3
xdotool mousedown 1
for step in 1 2 3 4 5; do
  xdotool mousemove $((x0 + 416 - step * 12)) $((y0 + 109))
  sleep 0.1
done
xdotool mouseup 1

rc=0
wait $host || rc=$?
cat "$work/host.log"
[ $rc = 0 ] || { echo "vidora-host ended with $rc"; exit 1; }
import -window root -depth 8 "$work/after.ppm" 2>/dev/null || true
cp "$work/before.png" "$out/editor-window-before.png" 2>/dev/null || true
cp "$work/after.png" "$out/editor-window-after.png" 2>/dev/null || true

value() { grep -o "^$1 = [-0-9]*" "$work/host.log" | grep -o '[-0-9]*$' | tail -1; }
x=$(value Motion_M0_X) y=$(value Motion_M0_Y) ww=$(value Motion_M0_Width) hh=$(value Motion_M0_Height)
echo "window 1 after the drag: $x,$y ${ww}x$hh ($out/editor-window-after.png)"
grep -q "^event MsgOut" "$work/host.log" || { echo "no MsgOut"; exit 1; }
# 32 + 40 and 32 + 20 snapped down to the grid; the size stays.
[ "$x" = 64 ] && [ "$y" = 48 ] && [ "$ww" = 64 ] && [ "$hh" = 64 ] || { echo "window 1 is not where the drag left it"; exit 1; }

reg() { grep -o "^\"$1\"=dword:[0-9a-f]*" "$work/root/registry/"*.reg | tail -1 | sed 's/.*dword://'; }
echo "after the clicks: Mute $(reg Mute), VOLUME $(reg VOLUME)"
[ "$(reg Mute)" = 00000001 ] || { echo "the click on Mute did not reach the check box"; exit 1; }
vol=$((16#$(reg VOLUME)))
[ "$vol" -lt 50 ] || { echo "the drag did not move the slider (VOLUME $vol)"; exit 1; }

# What a person sees after the drag: both windows labelled where they stand
# and the volume panel's controls right of the picture.
ffmpeg -v error -y -i "$work/after.png" -f rawvideo -pix_fmt rgb24 "$work/after.rgb"
python3 - "$work/after.rgb" $w $h <<'PY' || { echo "the panel or the labels are missing from the window"; exit 1; }
import sys
data = open(sys.argv[1], 'rb').read()
w, h = int(sys.argv[2]), int(sys.argv[3])
def count(l, t, r, b, rgb):
    return sum(1 for y in range(t, b) for x in range(l, r)
               if data[3 * (y * w + x):3 * (y * w + x) + 3] == bytes(rgb))
face, knob, groove, white, label = ((240, 240, 240), (128, 64, 160), (245, 200, 255),
                                    (255, 255, 255), (255, 255, 228))
checks = [
    ("window 1's label", count(64, 48, 96, 64, label) > 5),
    ("window 2's label", count(176, 112, 208, 128, label) > 5),
    ("speaker label", count(320, 80, 395, 98, face) > 75 * 18 // 2),
    ("slider's knob and groove", count(350, 100, 488, 118, knob) > 40
                                 and count(350, 100, 488, 118, groove) > 300),
    ("slider's value box", count(350, 124, 488, 138, face) > 138 * 14 // 2),
    ("mute check box", count(323, 172, 482, 190, face) > 159 * 18 // 2
                       and count(323, 172, 340, 190, white) > 60),
]
bad = [name for name, ok in checks if not ok]
print("missing:", ", ".join(bad) if bad else "nothing")
sys.exit(1 if bad else 0)
PY
