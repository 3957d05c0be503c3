#!/usr/bin/env bash
# Builds the service and runs it in the foreground. When no Redis answers on
# REDIS_HOST:REDIS_PORT and that address is this machine, it starts a
# redis-server for the session and stops it again when the service ends.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${JWT_SECRET:-}" ]; then
  echo "JWT_SECRET is not set: the service needs the key that signs its bearer tokens." >&2
  echo "Run it as:  JWT_SECRET='<your secret>' scripts/run.sh" >&2
  exit 2
fi

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target search-service

redis_host=${REDIS_HOST:-localhost}
redis_port=${REDIS_PORT:-6379}
redis_pid=""
# REDISCLI_AUTH keeps the password off the command line.
if ! REDISCLI_AUTH=${REDIS_PASSWORD:-} redis-cli -h "$redis_host" -p "$redis_port" ping >/dev/null 2>&1; then
  case "$redis_host" in
    localhost|127.*|::1)
      echo "No Redis on $redis_host:$redis_port; starting a local redis-server for this session." >&2
      redis_args=(--port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no --daemonize no)
      if [ -n "${REDIS_PASSWORD:-}" ]; then
        # Passed on standard input so that it does not show in the process list.
        printf 'requirepass "%s"\n' "$REDIS_PASSWORD" | redis-server - "${redis_args[@]}" >/dev/null &
      else
        redis-server "${redis_args[@]}" >/dev/null &
      fi
      redis_pid=$!
      for _ in $(seq 50); do
        REDISCLI_AUTH=${REDIS_PASSWORD:-} redis-cli -h 127.0.0.1 -p "$redis_port" ping >/dev/null 2>&1 && break
        sleep 0.1
      done
      ;;
    *)
      echo "No Redis answers on $redis_host:$redis_port; the service runs without a cache." >&2
      ;;
  esac
fi

build/search-service &
service_pid=$!
stop() { kill -TERM "$service_pid" 2>/dev/null || true; }
trap stop INT TERM
status=0
wait "$service_pid" || status=$?
# A signal interrupts the first wait; wait again for the real exit status.
if kill -0 "$service_pid" 2>/dev/null; then wait "$service_pid" || status=$?; fi
if [ -n "$redis_pid" ]; then
  kill -TERM "$redis_pid" 2>/dev/null || true
  wait "$redis_pid" 2>/dev/null || true
fi
exit "$status"
