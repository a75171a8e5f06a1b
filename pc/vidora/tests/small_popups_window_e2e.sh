#!/usr/bin/env bash
# Every box and dialog of the viewer at the control's default size, 320 x
# 240, on the screen of vidora-host --window under Xvfb: each one larger
# than the control is shown whole (the window grows to hold it and shrinks
# back after), never clipped to the control. Judged in a screenshot of the
# X screen (OUT_DIR, PNG): the caption bar runs the dialog's whole width,
# its bottom right corner shows its face, and a box's default button is on
# the screen, where a click closes it.
# - the About box (a script's call), closed by a click on OK;
# - the property page ("General"), confirmed with Enter;
# - the network time-out's box ("Connect fail!"), closed by a click on OK;
# - the statistics window from the context menu, closed by its close box.
#   small_popups_window_e2e.sh BUILD_DIR OUT_DIR
set -euo pipefail
# shellcheck source=pc/vidora/tests/xvfb_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/xvfb_lib.sh"
begin_work "$@"
start_xvfb 291 340
start_rtsptestd "$bin" "$work"
closed="" # set by free_port
free_port closed || { echo "no free port"; exit 1; }

w=320 h=240
x0=$(((screen_w - w) / 2)) y0=$(((screen_h - h) / 2))
log=$work/host.log
# The statistics window while a session plays; a click on the picture after
# it sends the control to a closed port, for the time-out's box.
"$bin/vidora-host" --root "$work/root" --window \
  --set DisplayMessages=1 --set RTSPStream=TCP \
  --set "MediaURL=rtsp://127.0.0.1:$port/mjpeg" \
  -e "pump 1s" -e "shot $work/ready.png" -e "call AboutBox" -e properties -e "call Play" \
  -e "wait OnConnected 60s" -e "shot $work/playing.png" -e "wait OnLButtonDown 120s" \
  -e "put NetworkTimeout 1000" \
  -e "put MediaURL rtsp://127.0.0.1:$closed/live" -e "call Play" -e "wait OnError 60s" \
  -e "pump 2s" -e quit > "$log" 2>&1 &
host=$!
pids+=("$host")
wait_for 600 grep -q "^shot .*ready" "$log" || fail "no window"

shoot() { sleep 0.8; screen_shot "$work/$1.ppm" "$out/small-$1.png"; }

cat > "$work/judge.py" <<'PY'
import sys

from screen_ppm import default_button, read_ppm as ppm

path, x, y, w, h, want_button = sys.argv[1], *map(int, sys.argv[2:7])
sw, sh, px = ppm(path)
at = lambda i, j: tuple(px[(j * sw + i) * 3:(j * sw + i) * 3 + 3])
if x < 0 or y < 0 or x + w > sw or y + h > sh:
    print(f"WRONG: off the X screen at {x},{y} {w}x{h}"); sys.exit(1)
# The caption bar over the whole width (a clipped dialog shows the X
# screen's black where it was cut).
bar = sum(at(i, y + 10) == (0, 84, 153) for i in range(x + 5, x + w - 30)) / (w - 35)
# Its face in the bottom right corner, inside the frame.
corner = [at(i, j) for j in range(y + h - 12, y + h - 3) for i in range(x + w - 12, x + w - 3)]
face = sum(p == (240, 240, 240) for p in corner) / len(corner)
ok = bar > 0.9 and face > 0.5
button = ""
if want_button:
    centre = default_button(at, x, y, w, h)
    if centre:
        button = f" {centre[0]} {centre[1]}"
    else:
        ok = False
print(("ok" if ok else "WRONG") + button + f" bar {bar:.0%} corner {face:.0%}")
sys.exit(0 if ok else 1)
PY
status=0
# judge NAME PATTERN BUTTON: judges the last pop-up shown that matches in a
# screenshot NAME; prints the default button's centre when BUTTON is 1.
judge() {
  local g verdict
  read -r -a g <<< "$(geometry "$2")"
  verdict=$(python3 "$work/judge.py" "$work/$1.ppm" $((x0 + g[0])) $((y0 + g[1])) "${g[2]}" "${g[3]}" "$3") || status=1
  echo "$1 (${g[2]}x${g[3]}): $verdict ($out/small-$1.png)" >&2
  echo "$verdict"
}
# button_of VERDICT: sets bx, by to the default button's centre.
button_of() {
  [[ $1 == ok* ]] || status=1
  read -r _ bx by _ <<< "$1"
  [ -n "${by:-}" ] || fail "no default button"
}

# The About box, 459 pixels wide, over the 320-pixel control.
await 1 '^shown dialog "About'
shoot about
verdict=$(judge about 'dialog "About' 1)
button_of "$verdict"
click "$bx" "$by"
await 1 '^gone dialog "About'

# The property page.
await 1 '^shown dialog "General"'
shoot property-page
judge property-page 'dialog "General"' 0 > /dev/null
xdotool key Return
await 1 '^properties General: 1$'

# The statistics window from the context menu's one item.
wait_for 600 grep -q "^shot .*playing" "$log" || fail "no picture"
click $((x0 + 100)) $((y0 + 100)) 3
await 1 "^shown menu"
shoot context-menu
read -r -a g <<< "$(geometry menu)"
click $((x0 + g[0] + 40)) $((y0 + g[1] + g[3] / 2))
await 1 '^shown dialog "Statistic'
shoot statistics
judge statistics 'dialog "Statistic' 0 > /dev/null
read -r -a g <<< "$(geometry 'dialog "Statistic')"
click $((x0 + g[0] + g[2] - 3 - 12)) $((y0 + g[1] + 3 + 10))
await 1 '^gone dialog "Statistic'
# A click on the picture lets the host go on (its wait for the click).
click $((x0 + 100)) $((y0 + 100))

# The time-out's box.
await 1 '^shown dialog "Timeout"'
shoot timeout-box
verdict=$(judge timeout-box 'dialog "Timeout"' 1)
button_of "$verdict"
click "$bx" "$by"
await 1 '^gone dialog "Timeout"'
await 1 '^event OnError 512'

# With every pop-up gone the window is the control's size again.
sleep 0.5
shoot after
python3 - "$work/after.ppm" $x0 $y0 $w $h <<'PY' || { echo "the window did not shrink back"; status=1; }
import sys
from screen_ppm import read_ppm as ppm
path, x, y, w, h = sys.argv[1], *map(int, sys.argv[2:])
sw, sh, px = ppm(path)
at = lambda i, j: tuple(px[(j * sw + i) * 3:(j * sw + i) * 3 + 3])
# Right of and below the control: the X screen, neither the grown
# window's desktop colour nor a dialog's face.
outside = [at(i, j) for j in range(y, y + h) for i in range(x + w + 2, x + w + 60)]
outside += [at(i, j) for j in range(y + h + 2, y + h + 40) for i in range(x, x + w)]
sys.exit(0 if not any(p in ((58, 110, 165), (240, 240, 240)) for p in outside) else 1)
PY
cat "$log"
exit $status
