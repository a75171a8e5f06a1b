# Shared by the viewer's window tests, which source it (it is not run):
#   free_port                 prints a free TCP port on the loopback;
#   wait_for N CMD...         waits up to N tenths of a second for CMD to succeed;
#   start_xvfb FIRST LAST     starts Xvfb (screen_w x screen_h, 24 bits) on the
#                             first free display in FIRST..LAST and exports DISPLAY;
#   start_rtsptestd BIN WORK  starts BIN/rtsptestd on a free port, its log and
#                             output in WORK, and sets port;
#   screen_shot PPM PNG       takes the X screen into PPM, with a PNG copy;
#   begin_work BUILD OUT      takes the usual BUILD_DIR OUT_DIR arguments: sets
#                             build, out, bin and a private work folder, and
#                             ends the started programs (and the folder,
#                             unless KEEP_WORK is set) when the script exits.
# The programs they start join the caller's pids array, which the caller's
# clean-up ends; a start that fails ends the script.
# shellcheck shell=bash

screen_w=1024 screen_h=768

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_for() { local n=$1; shift; for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done; return 1; }

start_xvfb() {
  local disp="" n
  for n in $(seq "$1" "$2"); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { disp=$n; break; }; done
  [ -n "$disp" ] || { echo "no free display"; exit 1; }
  export DISPLAY=:$disp
  Xvfb "$DISPLAY" -screen 0 "${screen_w}x${screen_h}x24" -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  wait_for 200 test -e "/tmp/.X11-unix/X$disp" || { echo "Xvfb did not start"; exit 1; }
}

start_rtsptestd() {
  local bin=$1 work=$2
  port=$(free_port)
  "$bin/rtsptestd" --port "$port" --log "$work/server.log" > "$work/server.out" 2>&1 &
  pids+=($!)
  wait_for 300 grep -q ready "$work/server.log" || { echo "rtsptestd did not start"; exit 1; }
}

screen_shot() {
  import -window root -depth 8 "$1"
  ffmpeg -v error -y -i "$1" "$2" || true
}

begin_work() {
  build=${1:?build dir}
  out=${2:?output dir}
  bin=$build/bin
  mkdir -p "$out"
  work=$(mktemp -d)
  pids=()
  trap end_work EXIT
  export ASAN_OPTIONS=detect_leaks=0
}

end_work() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
