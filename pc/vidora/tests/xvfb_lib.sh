# Shared by the viewer's window tests, which source it (it is not run):
#   free_port VAR             sets VAR to a TCP port no other test is handed
#                             while this script runs (tests/support's
#                             cam_test/ports.h: the same range and lock files);
#   ipc_key_base VAR          sets VAR to the first of a block of System V keys no
#                             other test holds while this script runs (cam_test/
#                             ipc_keys.h: the same blocks and lock files);
#   wait_for N CMD...         waits up to N tenths of a second for CMD to succeed;
#   start_xvfb FIRST LAST     starts Xvfb (screen_w x screen_h, 24 bits) on the
#                             first free display in FIRST..LAST and exports DISPLAY;
#   start_rtsptestd BIN WORK  starts BIN/rtsptestd on a free port, its log and
#                             output in WORK, and sets port;
#   screen_shot PPM PNG       takes the X screen into PPM, with a PNG copy
#                             (the scripts' Python reads PPM with screen_ppm.py);
#   start_camera SRC SECONDS  starts SRC/scripts/run-camera with this build's
#                             programs on free ports for SECONDS, its output in
#                             WORK/run-camera.out, and waits until it plays;
#   begin_work BUILD OUT      takes the usual BUILD_DIR OUT_DIR arguments: sets
#                             build, out, bin and a private work folder, puts
#                             screen_ppm.py on PYTHONPATH, and ends the started
#                             programs and the camera (and the folder, unless
#                             KEEP_WORK is set) when the script exits.
# The programs they start join the caller's pids array, which the caller's
# clean-up ends; a start that fails ends the script.
# shellcheck shell=bash

screen_w=1024 screen_h=768
lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The folder of the lock files, the machine's for every user (as in
# cam_test/ports.h); sets lock_dir.
claim_dir() {
  lock_dir=${CAM_TEST_PORT_DIR:-/tmp/cam-test-ports}
  mkdir -p -m 1777 "$lock_dir" 2>/dev/null
  [ -d "$lock_dir" ] && [ ! -L "$lock_dir" ]
}
# Opens the lock file $1, made open to every user when it is missing, on the
# descriptor lock_fd (read only: a lock needs no more).
open_lock() {
  [ -e "$1" ] || (umask 0 && : >> "$1") 2>/dev/null
  exec {lock_fd}<"$1"
}

free_port() {
  local base=${CAM_TEST_PORT_BASE:-20000} count=${CAM_TEST_PORT_COUNT:-8000}
  local source i p fd dir lock_fd
  read -r source _ < /proc/sys/net/ipv4/ip_local_port_range || source=32768
  [ "$base" -lt "$source" ] && [ $((base + count)) -gt "$source" ] && count=$((source - base))
  claim_dir || return 1
  dir=$lock_dir
  for ((i = 0; i < count; i++)); do
    p=$((base + ($$ * 7919 + free_port_next++) % count))
    open_lock "$dir/$p" || continue
    fd=$lock_fd
    # the lock stays with this shell (and the programs it starts) until they end
    if flock -n "$fd" && python3 -c 'import socket, sys
socket.socket().bind(("", int(sys.argv[1])))' "$p" 2>/dev/null; then
      printf -v "$1" %s "$p"
      return 0
    fi
    exec {fd}>&-
  done
  return 1
}
free_port_next=0

ipc_key_base() {
  local start=${CAM_IPC_KEY_BASE:-} block=$((0x10000)) blocks i first fd lock_fd
  # Read as cam_test::ipc_key_base reads it (decimal, or hex after "0x"),
  # and held to the same range, so that both claim the same blocks.
  if [[ $start =~ ^0[xX][0-9a-fA-F]{1,8}$ ]]; then
    start=$((start))
  elif [[ $start =~ ^[0-9]{1,10}$ ]]; then
    start=$((10#$start))
  else
    start=0
  fi
  ((start >= block && start <= 0x7fffffff - block)) || start=$((0x100000))
  blocks=${CAM_IPC_KEY_BLOCKS:-4000}
  [[ $blocks =~ ^[0-9]{1,4}$ ]] && ((blocks >= 1 && blocks <= 4000)) || blocks=4000
  (((0x7fffffff - start) / block >= blocks)) || blocks=$(((0x7fffffff - start) / block))
  claim_dir || return 1
  for ((i = 0; i < blocks; i++)); do
    first=$((start + ($$ + i) % blocks * block))
    open_lock "$lock_dir/ipc-$first" || continue
    fd=$lock_fd
    # a block that holds an object another run left behind is passed over
    if flock -n "$fd" && awk -v lo="$first" -v hi=$((first + block)) \
         'FNR > 1 && $1 >= lo && $1 < hi { found = 1 } END { exit found }' \
         /proc/sysvipc/shm /proc/sysvipc/sem /proc/sysvipc/msg; then
      printf -v "$1" %s "$first"
      return 0
    fi
    exec {fd}>&-
  done
  return 1
}

wait_for() { local n=$1; shift; for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done; return 1; }

# The window tests drive vidora-host and read what it logs in $log.
# fail MESSAGE: says why, shows the host's log, ends the test.
fail() { echo "$*"; cat "$log"; exit 1; }
# count PATTERN: how many lines of the host's log match.
count() { grep -c -- "$1" "$log" || true; }
# await N PATTERN: waits until the log has N lines that match.
await() {
  local _
  for _ in $(seq 300); do [ "$(count "$2")" -ge "$1" ] && return 0; sleep 0.1; done
  fail "no \"$2\" (wanted $1)"
}
# geometry PATTERN: x y w h of the last pop-up shown that matches.
geometry() { grep -- "^shown $1" "$log" | tail -1 | grep -o '[-0-9]*,[-0-9]* [0-9]*x[0-9]*$' | tr ',x' '  '; }
# click X Y [BUTTON]: as a person's mouse would, with time to react.
click() { xdotool mousemove "$1" "$2"; sleep 0.2; xdotool click "${3:-1}"; sleep 0.3; }

# A display is claimed as ports are (display-N in the lock folder), so that
# two runs never pick the same; an X server outside the scheme is passed
# over, and one that takes the display between the look and the start
# leaves our Xvfb to fail: the display is ours only once the server that
# holds its X lock file is the one started here.
start_xvfb() {
  local n fd xpid lock_fd _
  claim_dir || { echo "no lock folder"; exit 1; }
  for n in $(seq "$1" "$2"); do
    open_lock "$lock_dir/display-$n" || continue
    fd=$lock_fd
    if ! flock -n "$fd" || [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; then
      exec {fd}>&-
      continue
    fi
    Xvfb ":$n" -screen 0 "${screen_w}x${screen_h}x24" -nolisten tcp >/dev/null 2>&1 &
    xpid=$!
    for _ in $(seq 600); do
      kill -0 "$xpid" 2>/dev/null || break
      if [ -S "/tmp/.X11-unix/X$n" ] && [ "$(tr -d ' \n' < "/tmp/.X$n-lock" 2>/dev/null)" = "$xpid" ]; then
        export DISPLAY=:$n
        pids+=("$xpid")
        return 0
      fi
      sleep 0.1
    done
    kill "$xpid" 2>/dev/null
    wait "$xpid" 2>/dev/null
    exec {fd}>&-
  done
  echo "no free display, or Xvfb did not start"
  exit 1
}

start_rtsptestd() {
  local bin=$1 work=$2
  free_port port || { echo "no free port"; exit 1; }
  "$bin/rtsptestd" --port "$port" --log "$work/server.log" > "$work/server.out" 2>&1 &
  pids+=($!)
  wait_for 300 grep -q ready "$work/server.log" || { echo "rtsptestd did not start"; exit 1; }
}

screen_shot() {
  import -window root -depth 8 "$1"
  ffmpeg -v error -y -i "$1" "$2" || true
}

start_camera() {
  local src=$1 seconds=$2
  local cam_port cam_http cam_web keys
  { free_port cam_port && free_port cam_http && free_port cam_web; } || { echo "no free port"; exit 1; }
  ipc_key_base keys || { echo "no free System V keys"; exit 1; }
  CAM_BUILD_DIR=$build CAM_IPC_KEY_BASE=$keys \
    "$src/scripts/run-camera" --no-build --seconds "$seconds" --port "$cam_port" \
    --http-port "$cam_http" --web-port "$cam_web" "$work/camera" > "$work/run-camera.out" 2>&1 &
  cam_pid=$!
  # until it has played, or has given up
  camera_settled() { grep -q "^checked " "$work/run-camera.out" || ! kill -0 "$cam_pid" 2>/dev/null; }
  if ! wait_for 1800 camera_settled || ! grep -q "^checked " "$work/run-camera.out"; then
    echo "the camera does not play"; cat "$work/run-camera.out"; exit 1
  fi
}

begin_work() {
  build=${1:?build dir}
  out=${2:?output dir}
  bin=$build/bin
  mkdir -p "$out"
  work=$(mktemp -d)
  pids=()
  cam_pid=""
  trap end_work EXIT
  [ -z "${KEEP_WORK:-}" ] || echo "work: $work"
  # Leaks are the unit tests' business; SDL, D-Bus and GLib keep memory for
  # the life of the process.
  export ASAN_OPTIONS=detect_leaks=0
  export PYTHONPATH=$lib_dir${PYTHONPATH:+:$PYTHONPATH}
}

end_work() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # run-camera stops the camera's programs itself when told to end.
  if [ -n "$cam_pid" ]; then kill -TERM "$cam_pid" 2>/dev/null || true; wait "$cam_pid" 2>/dev/null || true; fi
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
