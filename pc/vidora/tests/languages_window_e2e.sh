#!/usr/bin/env bash
# The viewer's words in German and in Persian on the screen of
# vidora-host --window under Xvfb: the volume panel (caption, speaker
# label, mute) and the tool menu, taken in one screenshot per language
# (OUT_DIR, PNG). Judged there: the caption bar and the menu carry text,
# and the Persian caption stands at the right end of its bar.
#   languages_window_e2e.sh BUILD_DIR OUT_DIR
set -euo pipefail
# shellcheck source=pc/vidora/tests/xvfb_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/xvfb_lib.sh"
begin_work "$@"
start_xvfb 341 390
start_rtsptestd "$bin" "$work"

w=560 h=420
x0=$(((screen_w - w) / 2)) y0=$(((screen_h - h) / 2))
status=0
for lang in German Persian; do
  log=$work/host-$lang.log
  "$bin/vidora-host" --root "$work/root-$lang" --window --size ${w}x${h} \
    --set StretchToFit=0 --set UIMode=1 --set "Language=$lang" --set RTSPStream=TCP \
    --set "MediaURL=rtsp://127.0.0.1:$port/mjpeg" \
    -e "call Play" -e "wait OnConnected 60s" -e "call Volume 1" \
    -e "pump 2s" -e "shot $work/panel-$lang.png" -e "pump 60s" -e "call Stop" -e quit > "$log" 2>&1 &
  host=$!
  pids+=($host)
  wait_for 1200 grep -q "^shot " "$log" || { echo "$lang: no picture"; cat "$log"; exit 1; }
  # The panel as the window shows it, before the menu covers it.
  ffmpeg -v error -y -i "$work/panel-$lang.png" "$work/panel-$lang.ppm"
  cp "$work/panel-$lang.png" "$out/language-panel-$lang.png"
  # The tool menu over the panel.
  xdotool mousemove $((x0 + 345)) $((y0 + 20)); sleep 0.2; xdotool click 1
  for _ in $(seq 100); do grep -q "^shown menu" "$log" && break; sleep 0.1; done
  sleep 0.8
  screen_shot "$work/$lang.ppm" "$out/language-menu-$lang.png"
  xdotool key Escape
  menu=$(grep "^shown menu" "$log" | tail -1 | grep -o '[-0-9]*,[-0-9]* [0-9]*x[0-9]*$' | tr ',x' '  ')
  [ -n "$menu" ] || { echo "$lang: no tool menu"; cat "$log"; status=1; continue; }
  verdict=$(python3 - "$work/panel-$lang.ppm" "$work/$lang.ppm" $x0 $y0 $lang $menu <<'PY'
import sys

from screen_ppm import read_ppm

x0, y0, lang = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
mx, my, mw, mh = (int(v) for v in sys.argv[6:10])
pw, _, panel = read_ppm(sys.argv[1])
sw, _, screen = read_ppm(sys.argv[2])
inpanel = lambda x, y: tuple(panel[(y * pw + x) * 3:(y * pw + x) * 3 + 3])
onscreen = lambda x, y: tuple(screen[((y0 + y) * sw + x0 + x) * 3:((y0 + y) * sw + x0 + x) * 3 + 3])
# The caption bar (lilac) at (325, 50)-(485, 70), its text in the label
# colour; where the text stands along the bar.
label = [x for y in range(50, 70) for x in range(335, 485) if inpanel(x, y) == (255, 255, 228)]
# The menu's text.
ink = sum(max(onscreen(x, y)) < 80
          for y in range(my + 2, my + mh - 2) for x in range(mx + 2, mx + mw - 2))
ok = len(label) > 30 and ink > 150
if lang == "Persian":
    ok = ok and min(label) > 400  # pushed to the right end of the bar
print(f"{'ok' if ok else 'WRONG'}: caption {len(label)} pixels from x {min(label, default=0)} to "
      f"{max(label, default=0)}, menu {ink} text pixels")
sys.exit(0 if ok else 1)
PY
) || status=1
  echo "$lang: $verdict ($out/language-panel-$lang.png, $out/language-menu-$lang.png)"
  kill $host 2>/dev/null || true
  wait $host 2>/dev/null || true
done
exit $status
