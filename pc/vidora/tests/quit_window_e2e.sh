#!/usr/bin/env bash
# vidora-host --window under Xvfb, told to end while a box waits for a
# person, as a desktop's log-out or a kill does:
# - the About box open (opened by script): SIGTERM ends the host;
# - the "Timeout" box of a network time-out of a playing stream open: the
#   control under it shows what Stop drew ("No Signal"), and SIGTERM ends
#   the host.
# A host that a box keeps from ending would run on: the bound on its end
# (20 s) is far past the second or so it takes on a loaded machine.
# The screenshot of the box over the control stays in OUT_DIR.
#   quit_window_e2e.sh BUILD_DIR OUT_DIR
set -euo pipefail
# shellcheck source=pc/vidora/tests/xvfb_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/xvfb_lib.sh"
begin_work "$@"
start_xvfb 391 440

status=0
# ends_on_term NAME PID LOG: SIGTERM to the host, which must be gone within 20 s.
ends_on_term() {
  local name=$1 pid=$2 log=$3 t0
  t0=$(date +%s%N)
  kill -TERM "$pid"
  if ! wait_for 200 sh -c "! kill -0 $pid 2>/dev/null"; then
    echo "$name: the host still runs 20 s after SIGTERM: a box kept it from ending"
    cat "$log"; status=1
    kill -KILL "$pid" 2>/dev/null || true
    return
  fi
  wait "$pid" 2>/dev/null || true
  echo "$name: ended $(( ($(date +%s%N) - t0) / 1000000 )) ms after SIGTERM"
}

# The About box.
log=$work/about.log
"$bin/vidora-host" --root "$work/root-about" --window --size 400x300 -e "call AboutBox" \
  > "$log" 2>&1 &
host=$!
pids+=($host)
wait_for 600 grep -q '^shown dialog "About"' "$log" || { echo "no About box"; cat "$log"; exit 1; }
sleep 0.5
ends_on_term about $host "$log"

# A camera that stops sending: after a network time-out of 2 s the session
# stops and the "Timeout" box comes up over the control, which by then
# shows "No Signal" where the picture was.
start_rtsptestd "$bin" "$work"
w=640 h=480
log=$work/timeout.log
"$bin/vidora-host" --root "$work/root-timeout" --window --size ${w}x${h} --set StretchToFit=0 \
  --set DisplayMessages=1 --set NetworkTimeout=2000 --set RTSPStream=TCP \
  --set "MediaURL=rtsp://127.0.0.1:$port/mjpeg" -e "call Play" -e "wait OnConnected 60s" \
  -e "pump 2s" -e "shot $work/playing.png" -e "pump 120s" > "$log" 2>&1 &
host=$!
pids+=($host)
wait_for 1200 grep -q "^shot " "$log" || { echo "no picture"; cat "$log"; exit 1; }
server=${pids[-2]}
kill -STOP "$server"
wait_for 600 grep -q '^shown dialog "Timeout"' "$log" || { echo "no Timeout box"; cat "$log"; exit 1; }
sleep 1
screen_shot "$work/timeout.ppm" "$out/quit-timeout-box.png"
kill -CONT "$server"
read -r -a g <<< "$(grep '^shown dialog "Timeout"' "$log" | tail -1 | grep -o '[-0-9]*,[-0-9]* [0-9]*x[0-9]*$' | tr ',x' '  ')"
x0=$(((screen_w - w) / 2)) y0=$(((screen_h - h) / 2))
# The control's pixels around the box: Stop's "No Signal" on black, in the
# OSD's colour, and nothing of the picture that played.
verdict=$(python3 - "$work/timeout.ppm" $x0 $y0 $w $h "${g[@]}" <<'PY'
import sys

from screen_ppm import read_ppm as ppm

path = sys.argv[1]
x0, y0, w, h, bx, by, bw, bh = (int(v) for v in sys.argv[2:10])
sw, sh, px = ppm(path)
at = lambda x, y: tuple(px[(y * sw + x) * 3:(y * sw + x) * 3 + 3])
outside = [at(x0 + i, y0 + j) for j in range(h) for i in range(w)
           if not (bx <= i < bx + bw and by <= j < by + bh)]
black = sum(max(p) < 16 for p in outside) / len(outside)
text = sum(p == (228, 228, 255) for p in outside)
ok = black > 0.95 and text > 20
print(f"{'ok' if ok else 'WRONG'}: {black:.0%} of the control around the box is black, "
      f"{text} pixels of the OSD text")
PY
)
echo "timeout box: $verdict ($out/quit-timeout-box.png)"
case $verdict in ok*) ;; *) status=1 ;; esac
ends_on_term timeout $host "$log"
grep -q "^event OnError 512" "$log" || { echo "no error 512"; cat "$log"; status=1; }
exit $status
