#!/usr/bin/env bash
# The rate control on a whole camera: scripts/run-camera in a private root,
# the default stream profile (VGA, its factory group of 30 pictures) set to a
# codec, a bit rate and a frame rate, the capture simulator looping a scene
# file, and ffprobe reading the stream over TCP. Prints the per-second sums
# of the packet sizes against the target, their median and the key frames.
#
#   bench/rate_seconds.sh CODEC KBIT FPS SCENE [SECONDS] [PORT]
#     CODEC    h264 or mpeg4
#     SCENE    still (one random 640x480 picture) or busy (a texture that
#              scrolls 12 pixels a frame, a moving box, faint noise: 30
#              frames looped)
#     SECONDS  seconds of stream read (default 40), after 10 s of start
#     PORT     the RTSP port; PORT+1 and PORT+2 serve the HTTP tunnel and
#              the web server (default 18554)
# The camera runs from ${CAM_BUILD_DIR:-build} and stops with its own
# --seconds; the root is build/rate-roots/CODEC-KBIT-FPS-SCENE, made anew.
set -euo pipefail

codec=${1:?codec}; kbit=${2:?kbit}; fps=${3:?fps}; scene=${4:?scene}
seconds=${5:-40}; port=${6:-18554}
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${CAM_BUILD_DIR:-$top/build}" && pwd)
root=$build/rate-roots/$codec-$kbit-$fps-$scene
rm -rf "$root"
mkdir -p "$root"
export CAM_ROOT=$root

# The scene: raw I420 frames of the capture size.
python3 - "$scene" "$root/scene.yuv" <<'EOF'
import random, sys
scene, path = sys.argv[1], sys.argv[2]
w, h = 640, 480
rnd = random.Random(4242)
chroma = bytes([128]) * (w * h // 2)
with open(path, "wb") as f:
    if scene == "still":
        f.write(bytes(max(0, min(255, 96 + rnd.randint(-64, 64))) for _ in range(w * h)) + chroma)
    else:
        # The texture repeats every 360 pixels, the 30 frames' scroll: the
        # loop goes on without a cut.
        period = 30 * 12
        tex = bytes(max(0, min(255, 110 + rnd.randint(-40, 40))) for _ in range(period * h))
        for k in range(30):
            rows = []
            for y in range(h):
                line = tex[y * period:(y + 1) * period] * 3
                s = k * 12
                row = bytearray(line[s:s + w])
                if (k * 3) % (h - 32) <= y < (k * 3) % (h - 32) + 32:
                    bx = (k * 4) % (w - 32)
                    row[bx:bx + 32] = bytes([230]) * 32
                rows.append(bytes(max(0, min(255, b + rnd.randint(-6, 6))) for b in row))
            f.write(b"".join(rows) + chroma)
EOF

# The store seeded with the factory values, then the default profile set.
export PATH=$build/bin:$PATH
nvram get Network.RTSP.Port > /dev/null
nvram set Image.I0.Appearance1.Format "$codec" > /dev/null
nvram set Image.I0.RateControl1.TargetBitrate "$kbit" > /dev/null
nvram set Image.I0.Stream1.FPS "$fps" > /dev/null
mkdir -p "$root/sim/capture"
simscene -r box=0 "file=$root/scene.yuv" > /dev/null

"$top/scripts/run-camera" --no-build --seconds $((seconds + 25)) --port "$port" \
    --http-port $((port + 1)) --web-port $((port + 2)) "$root" > "$root/run-camera.out" 2>&1 &
camera=$!
trap 'kill $camera 2>/dev/null || true; wait $camera 2>/dev/null || true' EXIT
for _ in $(seq 600); do
  grep -q "watch with" "$root/run-camera.out" 2>/dev/null && break
  kill -0 $camera 2>/dev/null || { cat "$root/run-camera.out" >&2; exit 1; }
  sleep 0.1
done
sleep 10
# The default profile's own address (the default stream may be another's).
url=$(grep -o "rtsp://[^ ]*/$codec/[^ ]*resolution=vga" "$root/run-camera.out" | head -1)
timeout $((seconds + 5)) ffprobe -v error -rtsp_transport tcp -select_streams v:0 \
    -show_entries packet=pts_time,size,flags -of csv=p=0 \
    -read_intervals "%+$seconds" "${url:?no $codec stream}" > "$root/packets.csv" || true
wait $camera 2>/dev/null || true
trap - EXIT

python3 - "$root/packets.csv" "$kbit" "$fps" "$codec" "$scene" <<'EOF'
import sys
path, kbit, fps, codec, scene = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
target = kbit * 1024 / 8
secs, keys, frames = {}, {}, {}
t0 = None
for line in open(path):
    parts = line.strip().split(",")
    if len(parts) < 3 or parts[0] in ("", "N/A"):
        continue
    t, size, flags = float(parts[0]), int(parts[1]), parts[2]
    t0 = t if t0 is None else t0
    s = int(t - t0)
    secs[s] = secs.get(s, 0) + size
    frames[s] = frames.get(s, 0) + 1
    keys[s] = keys.get(s, 0) + ("K" in flags)
whole = sorted(s for s in secs if s + 1 in secs)  # the last second may be cut short
ratios = [secs[s] / target for s in whole]
if not ratios:
    print(f"{codec} {kbit} {fps} {scene}: no packets"); sys.exit(1)
srt = sorted(ratios)
median = srt[len(srt) // 2]
keyat = [s for s in whole if keys[s]]
print(f"{codec:5} {kbit:5} {fps:3} {scene:6} seconds {len(ratios):3} median {median:.2f} "
      f"min {srt[0]:.2f} max {srt[-1]:.2f} above2x {sum(r > 2 for r in ratios)} "
      f"keys {sum(keys[s] for s in whole)} at {keyat} frames/s {min(frames[s] for s in whole)}-{max(frames[s] for s in whole)}")
print("  " + " ".join(f"{r:.2f}" for r in ratios))
EOF
