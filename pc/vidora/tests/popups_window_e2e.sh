#!/usr/bin/env bash
# The viewer's menus, dialogs and questions on the screen of
# vidora-host --window under Xvfb, used with xdotool as a person would:
# - the tool button opens the tool menu; a click on "Statistics" opens the
#   statistics window, whose close box shuts it;
# - a right click on the picture opens the context menu; Down and Enter
#   open the statistics window again;
# - the tool menu, Up and Enter open the About box, which waits until its
#   OK button is clicked;
# - the tool menu's "Record" opens the record panel; its record button, in
#   a low-integrity process whose folder is not allowed, asks the Yes/No
#   folder question, and a click on Yes moves the folder;
# - the control's property page ("General"), opened by the host, is
#   confirmed with Enter.
# Each pop-up is taken in a screenshot of the X screen (OUT_DIR, PNG) and
# judged there: it stands where the host says, in the layer's colours,
# with text on it.
#   popups_window_e2e.sh BUILD_DIR OUT_DIR
set -euo pipefail
# shellcheck source=pc/vidora/tests/xvfb_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/xvfb_lib.sh"
begin_work "$@"
start_xvfb 241 290
start_rtsptestd "$bin" "$work"

# The picture is 320 x 240 (the tool strip right of it); the window is
# centred on the screen.
w=560 h=420
x0=$(((screen_w - w) / 2)) y0=$(((screen_h - h) / 2))
log=$work/host.log
PCWIN_INTEGRITY=low "$bin/vidora-host" --root "$work/root" --window --size ${w}x${h} \
  --set StretchToFit=0 --set UIMode=1 --set DisplayMessages=0 --set RTSPStream=TCP \
  --set "MediaURL=rtsp://127.0.0.1:$port/mjpeg" \
  -e "call Play" -e "wait OnConnected 60s" -e "pump 1s" -e "shot $work/ready.png" \
  -e "wait OnError 200s" -e "pump 1s" -e "get RecordDir" -e properties -e "call Stop" -e quit \
  > "$log" 2>&1 &
host=$!
pids+=($host)
wait_for 1200 grep -q "^shot .*ready" "$log" || fail "no picture in the window"

shoot() { sleep 0.5; screen_shot "$work/$1.ppm" "$out/popup-$1.png"; }

cat > "$work/judge.py" <<'PY'
import sys

from screen_ppm import default_button, read_ppm as ppm

cmd, path = sys.argv[1], sys.argv[2]
sw, sh, px = ppm(path)
at = lambda x, y: tuple(px[(y * sw + x) * 3:(y * sw + x) * 3 + 3])
x, y, w, h = (int(v) for v in sys.argv[3:7])
inside = [at(i, j) for j in range(y + 1, y + h - 1) for i in range(x + 1, x + w - 1)]
face = sum(p == (240, 240, 240) for p in inside) / len(inside)
ink = sum(max(p) < 80 for p in inside)
if cmd == "menu":
    # A menu: the face colour with dark text on it, and the picture around.
    ok = face > 0.6 and ink > 60
    print(f"{'ok' if ok else 'WRONG'}: face {face:.0%}, {ink} text pixels")
elif cmd == "dialog":
    # A dialog: the blue caption bar along its top, the face below with text.
    bar = sum(at(i, y + 10) == (0, 84, 153) for i in range(x + 5, x + w - 30)) / (w - 35)
    ok = bar > 0.8 and face > 0.4 and ink > 40
    print(f"{'ok' if ok else 'WRONG'}: caption bar {bar:.0%}, face {face:.0%}, {ink} text pixels")
elif cmd == "default":
    # The centre of the default push button.
    centre = default_button(at, x, y, w, h)
    if not centre:
        print("none"); sys.exit(1)
    print(*centre)
    sys.exit(0)
sys.exit(0 if ok else 1)
PY
status=0
judge() { # judge KIND NAME PATTERN
  local g; read -r -a g <<< "$(geometry "$3")"
  local verdict
  verdict=$(python3 "$work/judge.py" "$1" "$work/$2.ppm" $((x0 + g[0])) $((y0 + g[1])) "${g[2]}" "${g[3]}") || status=1
  echo "$2: $verdict ($out/popup-$2.png)"
}
# item_y N LINES: the screen y of a menu's line N (0 first) below one
# separator after line 3, with LINES lines in all.
item_y() {
  local g; read -r -a g <<< "$(geometry menu)"
  local line=$(((g[3] - 4 - 7) / $2)) sep=0
  [ "$1" -gt 3 ] && sep=7
  echo $((y0 + g[1] + 2 + $1 * line + sep + line / 2))
}
menu_x() { local g; read -r -a g <<< "$(geometry menu)"; echo $((x0 + g[0] + 40)); }
close_box() { # close_box PATTERN: clicks the close box of the dialog
  local g; read -r -a g <<< "$(geometry "$1")"
  click $((x0 + g[0] + g[2] - 3 - 12)) $((y0 + g[1] + 3 + 10))
}

# The tool menu (Digital Zoom, Snapshot, Record, Volume | Statistics, About)
# and its "Statistics".
click $((x0 + 325 + 20)) $((y0 + 20))
await 1 "^shown menu"
shoot tool-menu
judge menu tool-menu menu
click "$(menu_x)" "$(item_y 4 6)"
await 1 "^gone menu"
await 1 '^shown dialog "Statistics Information"'
sleep 1.5
shoot statistics
judge dialog statistics 'dialog "Statistics Information"'
close_box 'dialog "Statistics Information"'
await 1 '^gone dialog "Statistics Information"'

# The context menu on the picture, answered by the keys.
click $((x0 + 100)) $((y0 + 100)) 3
await 2 "^shown menu"
shoot context-menu
judge menu context-menu menu
xdotool key Down Return
await 2 '^shown dialog "Statistics Information"'
close_box 'dialog "Statistics Information"'
await 2 '^gone dialog "Statistics Information"'

# The About box from the tool menu (Up wraps to its last item); it waits
# for its OK button.
click $((x0 + 325 + 20)) $((y0 + 20))
await 3 "^shown menu"
xdotool key Up Return
await 1 '^shown dialog "About"'
sleep 1
shoot about
judge dialog about 'dialog "About"'
[ "$(count '^gone dialog "About"')" = 0 ] || fail "the About box did not wait"
read -r -a g <<< "$(geometry 'dialog "About"')"
read -r bx by < <(python3 "$work/judge.py" default "$work/about.ppm" $((x0 + g[0])) $((y0 + g[1])) "${g[2]}" "${g[3]}") \
  || fail "no OK button on the About box"
click "$bx" "$by"
await 1 '^gone dialog "About"'

# The record panel from the tool menu, its record button, the question.
click $((x0 + 325 + 20)) $((y0 + 20))
await 4 "^shown menu"
click "$(menu_x)" "$(item_y 2 6)"
await 4 "^gone menu"
sleep 0.5
click $((x0 + 357)) $((y0 + 94))
await 1 '^shown dialog "Directory LOW_RID"'
shoot question
judge dialog question 'dialog "Directory LOW_RID"'
read -r -a g <<< "$(geometry 'dialog "Directory LOW_RID"')"
read -r bx by < <(python3 "$work/judge.py" default "$work/question.ppm" $((x0 + g[0])) $((y0 + g[1])) "${g[2]}" "${g[3]}") \
  || fail "no Yes button on the question"
click "$bx" "$by"
await 1 '^gone dialog "Directory LOW_RID"'

# The property page, opened by the host as a dialog, confirmed with Enter.
await 1 '^shown dialog "General"'
shoot property-page
judge dialog property-page 'dialog "General"'
xdotool key Return
await 1 '^properties General: 1$'

rc=0
wait $host || rc=$?
cat "$log"
[ $rc = 0 ] || { echo "vidora-host ended with $rc"; exit 1; }
grep -q "^event OnError 1282" "$log" || { echo "no error 1282 for the refused folder"; status=1; }
grep -q '^RecordDir = .*\\AppData\\LocalLow$' "$log" || { echo "Yes did not move the record folder"; status=1; }
exit $status
