#!/usr/bin/env bash
# The folder picker of the snapshot panel's browse button, while a session
# plays, on the screen of vidora-host --window under Xvfb, used as a person would: drive C holds 60
# folders and a link to the host's root; Right opens C:, the wheel over
# the list scrolls it, End goes to its last folder, Esc cancels. Each step
# is taken in a screenshot (OUT_DIR, PNG). The list must move with the
# wheel and with End; that the link is not among the folders the unit test
# checks, and folder-end.png shows.
#   folder_window_e2e.sh BUILD_DIR OUT_DIR
set -euo pipefail
# shellcheck source=pc/vidora/tests/xvfb_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/xvfb_lib.sh"
begin_work "$@"
start_xvfb 341 390
start_rtsptestd "$bin" "$work"

mkdir -p "$work/root/drive_c"
for i in $(seq -w 1 60); do mkdir -p "$work/root/drive_c/folder$i"; done
ln -s / "$work/root/drive_c/outside"

w=560 h=420
x0=$(((screen_w - w) / 2)) y0=$(((screen_h - h) / 2))
log=$work/host.log
"$bin/vidora-host" --root "$work/root" --window --size ${w}x${h} \
  --set StretchToFit=0 --set UIMode=1 --set DisplayMessages=0 --set RTSPStream=TCP \
  --set "MediaURL=rtsp://127.0.0.1:$port/mjpeg" \
  -e "call Play" -e "wait OnConnected 60s" -e "pump 1s" -e "shot $work/ready.png" \
  -e "pump 120s" -e quit > "$log" 2>&1 &
host=$!
pids+=("$host")
wait_for 600 grep -q "^shot .*ready" "$log" || fail "no window"

# same_list A B: whether the dialog's list looks the same in screenshots A
# and B (PPM files).
same_list() {
  python3 - "$1" "$2" $((x0 + d[0])) $((y0 + d[1])) "${d[2]}" "${d[3]}" <<'PY'
import sys
from screen_ppm import read_ppm as ppm
x, y, w, h = map(int, sys.argv[3:])
def area(name):
    sw, sh, px = ppm(name)
    return [px[(j * sw + i) * 3:(j * sw + i) * 3 + 3] for j in range(y + 40, y + h - 40) for i in range(x + 10, x + w - 10)]
sys.exit(0 if area(sys.argv[1]) == area(sys.argv[2]) else 1)
PY
}
# shoot NAME [BEFORE]: the screen once the window has drawn the step: its
# list differs from step BEFORE's (when given) and has stopped changing
# (three looks alike). The drawing, not a time, says when a step is done;
# 60 s only guards against a hang, after which the last look is kept for
# the check below to judge.
shoot() {
  local shot=$work/$1.ppm look=$work/look.ppm _ alike=0
  import -window root -depth 8 "$shot"
  for _ in $(seq 300); do
    sleep 0.2
    import -window root -depth 8 "$look"
    if same_list "$shot" "$look" && { [ -z "${2:-}" ] || ! same_list "$work/$2.ppm" "$look"; }; then
      alike=$((alike + 1))
      [ "$alike" -lt 2 ] || break
    else
      alike=0
      mv "$look" "$shot"
    fi
  done
  ffmpeg -v error -y -i "$shot" "$out/folder-$1.png" || true
}

# The tool menu's "Snapshot" (its second line), then the panel's browse button.
click $((x0 + 325 + 20)) $((y0 + 20))
await 1 "^shown menu"
read -r -a g <<< "$(geometry menu)"
line=$(((g[3] - 4 - 7) / 6))
click $((x0 + g[0] + 40)) $((y0 + g[1] + 2 + line + line / 2))
await 1 "^gone menu"
sleep 0.5
click $((x0 + 325 + 182)) $((y0 + 158))
await 1 '^shown dialog "Browse For Folder"'
read -r -a d <<< "$(geometry 'dialog "Browse For Folder"')"
lx=$((x0 + d[0] + d[2] / 2)) ly=$((y0 + d[1] + d[3] / 2))
shoot shown
xdotool key Right
shoot open shown
xdotool mousemove $lx $ly
xdotool click 5 click 5
shoot wheel open
xdotool key End
shoot end wheel
xdotool key Escape
await 1 '^gone dialog "Browse For Folder"'

# The list's pixels differ between the steps: the wheel and End moved it.
python3 - "$work" $((x0 + d[0])) $((y0 + d[1])) "${d[2]}" "${d[3]}" <<'PY' || fail "the list did not move"
import sys
from screen_ppm import read_ppm as ppm
work, x, y, w, h = sys.argv[1], *map(int, sys.argv[2:])
def area(name):
    sw, sh, px = ppm(f"{work}/{name}.ppm")
    return [px[(j * sw + i) * 3:(j * sw + i) * 3 + 3] for j in range(y + 40, y + h - 40) for i in range(x + 10, x + w - 10)]
a, b, c = area("open"), area("wheel"), area("end")
print("wheel moved the list:", a != b, "; End moved it:", b != c)
sys.exit(0 if a != b and b != c else 1)
PY
echo "screenshots: $out/folder-open.png $out/folder-wheel.png $out/folder-end.png"
