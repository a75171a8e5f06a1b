#!/usr/bin/env bash
# Recordings made in vidora-host --window under Xvfb, of the MJPEG profile
# of the camera of scripts/run-camera, judged by ffprobe:
# - ten seconds in one file: the rate the AVI stores is within 5 % of the
#   frames it holds over the time it lasted (the one-second timer keeps
#   time beside the window's own busy timer);
# - ten seconds with VideoSplPeriod 4: the timer splits the recording into
#   three numbered parts of one base name, each full part of four seconds
#   and the last one holding what is left, each with a rate true to its frames.
#   record_window_e2e.sh SOURCE_DIR BUILD_DIR OUT_DIR
set -euo pipefail
src=${1:?source dir}
shift
# shellcheck source=pc/vidora/tests/xvfb_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/xvfb_lib.sh"
begin_work "$@"
start_xvfb 291 340

start_camera "$src" 300
# The MJPEG profile: every frame is a key frame, so a file (and each part)
# holds frames from its first moment to its last.
url=$(grep -o 'rtsp://[^ ]*/mjpg/[^ ]*' "$work/run-camera.out" | head -1)
[ -n "$url" ] || { echo "run-camera names no MJPEG stream"; cat "$work/run-camera.out"; exit 1; }

# record NAME PERIOD: ten seconds recorded in the window into
# $work/root-NAME/drive_c/Users/viewer/rec.
record() {
  local name=$1 period=$2
  timeout 120 "$bin/vidora-host" --root "$work/root-$name" --window --size 320x240 \
    --set StretchToFit=0 --set RTSPStream=TCP --set "MediaURL=$url" --set "VideoSplPeriod=$period" \
    -e 'put RecordDir C:\Users\viewer\rec' -e "call Play" -e "wait OnConnected 60s" -e "pump 2s" \
    -e "call StartRecord" -e "pump 10s" -e "call StopRecord" -e "call Stop" -e quit \
    > "$work/host-$name.log" 2>&1 || { echo "$name: vidora-host failed"; cat "$work/host-$name.log"; return 1; }
}

# judge FILE: "frames rate seconds" of the AVI's video stream (rate as
# stored, seconds as frames over rate).
judge() {
  ffprobe -v error -select_streams v:0 -count_frames \
    -show_entries stream=nb_read_frames,r_frame_rate -of csv=p=0 "$1" | python3 -c '
import sys
fields = sys.stdin.read().strip().split(",")
rate = next(f for f in fields if "/" in f)
frames = int(next(f for f in fields if "/" not in f))
n, d = map(int, rate.split("/"))
print(frames, f"{n / d:.3f}", f"{frames * d / n:.3f}")'
}

status=0

# Ten seconds in one file.
record single 300 || exit 1
mapfile -t files < <(ls "$work/root-single/drive_c/Users/viewer/rec/"*.avi 2>/dev/null)
[ "${#files[@]}" = 1 ] || { echo "single: ${#files[@]} files, not one"; cat "$work/host-single.log"; exit 1; }
read -r frames rate seconds <<< "$(judge "${files[0]}")"
echo "single: $frames frames stored at $rate a second: $seconds s ($(basename "${files[0]}"))"
python3 -c "import sys; sys.exit(0 if 9.5 <= float(sys.argv[1]) <= 10.6 else 1)" "$seconds" \
  || { echo "single: the stored rate does not match ten seconds of frames"; status=1; }
[ "$frames" -ge 100 ] || { echo "single: too few frames ($frames)"; status=1; }

# Ten seconds split every four counted seconds.
record split 4 || exit 1
mapfile -t files < <(ls "$work/root-split/drive_c/Users/viewer/rec/"*.avi 2>/dev/null)
echo "split: ${#files[@]} parts"
total=0
for i in "${!files[@]}"; do
  f=${files[$i]}
  read -r frames rate seconds <<< "$(judge "$f")"
  echo "  $(basename "$f"): $frames frames at $rate a second: $seconds s"
  total=$(python3 -c "print(${total} + ${seconds})")
  [[ $(basename "$f") =~ _00${i}\.avi$ ]] || { echo "  part $i is misnamed"; status=1; }
  # The full parts last four seconds (the first from its first frame).
  if [ "$i" -lt 2 ]; then
    python3 -c "import sys; s = float(sys.argv[1]); sys.exit(0 if (2.85 if sys.argv[2] == '0' else 3.85) <= s <= 4.15 else 1)" "$seconds" "$i" \
      || { echo "  part $i does not last four seconds"; status=1; }
  fi
done
base=$(basename "${files[0]}"); base=${base%_000.avi}
for f in "${files[@]}"; do [[ $(basename "$f") == "${base}"_* ]] || { echo "split: parts of different recordings"; status=1; }; done
[ "${#files[@]}" -eq 3 ] || { echo "split: ${#files[@]} parts, not three"; status=1; }
python3 -c "import sys; sys.exit(0 if 9.3 <= float(sys.argv[1]) <= 10.6 else 1)" "$total" \
  || { echo "split: the parts last $total s in all, not ten"; status=1; }
exit $status
