# shellcheck shell=bash
# Background processes of the benchmark: started, tracked by pid and stopped
# by pid (never by name). Sourced by bench/run.sh.

TRACKED_PIDS=()
TRACKED_NAMES=()

track() {  # pid name
  TRACKED_PIDS+=("$1")
  TRACKED_NAMES+=("$2")
}

# Forgets a pid once it has been reaped, so that cleanup never signals a pid
# the system may have handed to another process.
untrack() {  # pid
  local i
  for i in "${!TRACKED_PIDS[@]}"; do
    if [ "${TRACKED_PIDS[i]}" = "$1" ]; then
      unset 'TRACKED_PIDS[i]' 'TRACKED_NAMES[i]'
    fi
  done
}

# SIGTERM, up to `grace` seconds to exit, then SIGKILL; always reaps.
stop_pid() {  # pid [grace-seconds]
  local pid=$1 grace=${2:-15} i
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < grace * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    # A zombie still answers kill -0; it is ours to reap, so it has ended.
    [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = "Z" ] && break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Last started, first stopped: the service goes before its backends.
stop_all_tracked() {
  local i
  local -a indices=("${!TRACKED_PIDS[@]}")
  for ((i = ${#indices[@]} - 1; i >= 0; i--)); do
    stop_pid "${TRACKED_PIDS[indices[i]]}"
  done
  TRACKED_PIDS=()
  TRACKED_NAMES=()
}

# A loopback port nothing answers on, below the kernel's ephemeral range so
# that no client connection of the benchmark takes it meanwhile.
free_port() {
  local port i
  for ((i = 0; i < 100; i++)); do
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "no free loopback port found" >&2
  return 1
}

# Polls `command...` every 0.1 s until it succeeds; fails when `pid` ends or
# after `seconds`.
wait_until() {  # description pid seconds command...
  local what=$1 pid=$2 seconds=$3 i
  shift 3
  for ((i = 0; i < seconds * 10; i++)); do
    if "$@" >/dev/null 2>&1; then
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null || [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = "Z" ]; then
      echo "$what: the process ended before it was ready" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "$what: not ready after ${seconds}s" >&2
  return 1
}

# Prints the last lines of each log file given, for a failure report.
show_logs() {
  local f
  for f in "$@"; do
    [ -s "$f" ] || continue
    echo "--- last lines of $(basename "$f")" >&2
    tail -n 15 "$f" >&2
  done
}
