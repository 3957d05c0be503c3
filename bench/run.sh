#!/usr/bin/env bash
# Load benchmark: the service under wrk, side by side with nginx serving the
# same bytes as static files, plus the search fan-out and the write paths.
#
#   bench/run.sh [seconds-per-scenario]   the scenario table (default 10 s each)
#   bench/run.sh --soak [seconds]         cache hits at 256 connections for
#                                         60 s (default), resident memory every 5 s
#
# Everything runs on 127.0.0.1: a throwaway redis-server, the Elasticsearch
# stand-in (20 hits per search, each search answered after 20 ms), the
# service and nginx, each on a free port and stopped by pid on exit. The
# figures are measurements, not a test: the script exits 0 whatever they are,
# and non-zero only when something could not be run.
set -euo pipefail

cd "$(dirname "$0")/.."
readonly repo=$PWD
readonly bench=$repo/bench
# shellcheck source=bench/lib/processes.sh
source "$bench/lib/processes.sh"
# shellcheck source=bench/lib/measure.sh
source "$bench/lib/measure.sh"
# shellcheck source=bench/lib/bodies.sh
source "$bench/lib/bodies.sh"

usage() {
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//' >&2
}

die() {
  echo "bench: $*" >&2
  exit 1
}

mode=table
secs=10
case "${1:-}" in
  --soak) mode=soak secs=${2:-60} ;;
  -h | --help) usage; exit 0 ;;
  "") ;;
  *) secs=$1 ;;
esac
if ! [[ $secs =~ ^[0-9]+$ ]] || [ "$secs" -lt 1 ] || [ "$secs" -gt 3600 ]; then
  usage
  die "the duration must be a number of seconds from 1 to 3600, not '$secs'"
fi

readonly threads=2
readonly search_delay_ms=20
readonly hits=20
readonly bulk_entries=100
readonly bulk_checks=20
readonly cached_search='/api/v1/search/messages?q=deploy'

tmp=$(mktemp -d /tmp/search-bench.XXXXXX)
# nginx's workers drop root and must reach the static files below.
chmod 711 "$tmp"
readonly tmp

on_exit() {
  local status=$?
  set +e
  trap - INT TERM
  stop_all_tracked
  # An interrupted run needs no post-mortem.
  if [ "$status" -ne 0 ] && [ "$status" -ne 130 ] && [ "$status" -ne 143 ]; then
    show_logs "$tmp"/*.log "$tmp/nginx/error.log"
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---------------------------------------------------------------------------
# Preparation

nginx_binary() {
  command -v nginx 2>/dev/null || { [ -x /usr/sbin/nginx ] && echo /usr/sbin/nginx; }
}

install_nginx() {
  nginx_binary >/dev/null && return 0
  # Only the benchmark needs it, so scripts/setup.sh leaves it out.
  echo "Installing nginx-light (benchmark yardstick)" >&2
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  if ! $sudo apt-get install -y -qq --no-install-recommends nginx-light >/dev/null; then
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends nginx-light >/dev/null
  fi
  nginx_binary >/dev/null || die "nginx is still missing after installing nginx-light"
}

prepare() {
  scripts/setup.sh
  install_nginx
  cmake --preset default >"$tmp/build.log" 2>&1 || die "cmake --preset default failed"
  cmake --build --preset default --target search-service mint-token es-stand-in -j 2 >>"$tmp/build.log" 2>&1 ||
    die "the build failed (cmake --build --preset default --target search-service mint-token es-stand-in)"
}

# ---------------------------------------------------------------------------
# Processes

redis_port="" redis_pid=""
es_port="" es_pid=""
service_port="" service_pid="" service_log=$tmp/service.log
nginx_port="" nginx_pid="" nginx_dir=$tmp/nginx

redis_answers() { [ "$(redis-cli -p "$1" ping 2>/dev/null)" = PONG ]; }
http_answers() { curl -s -o /dev/null --max-time 2 "$1"; }

start_redis() {
  redis_port=$(free_port)
  redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no \
    --daemonize no --loglevel warning >>"$tmp/redis.log" 2>&1 &
  redis_pid=$!
  track "$redis_pid" redis-server
  wait_until redis-server "$redis_pid" 10 redis_answers "$redis_port"
}

start_stand_in() {
  "$repo/build/es-stand-in" --hits "$hits" --search-delay-ms "$search_delay_ms" \
    >>"$tmp/es-stand-in.log" 2>&1 &
  es_pid=$!
  track "$es_pid" es-stand-in
  wait_until es-stand-in "$es_pid" 10 grep -q '^listening on ' "$tmp/es-stand-in.log"
  es_port=$(awk '/^listening on /{print $3; exit}' "$tmp/es-stand-in.log")
}

start_service() {
  service_port=$(free_port)
  # Appended, so that truncating the log between scenarios leaves no hole.
  PORT=$service_port ELASTICSEARCH_URL=http://127.0.0.1:$es_port \
    REDIS_HOST=127.0.0.1 REDIS_PORT=$redis_port JWT_SECRET=$jwt_secret ENVIRONMENT=production \
    "$repo/build/search-service" >>"$service_log" 2>&1 &
  service_pid=$!
  track "$service_pid" search-service
  wait_until search-service "$service_pid" 15 http_answers "http://127.0.0.1:$service_port/health"
}

start_nginx() {
  nginx_port=$(free_port)
  mkdir -p "$nginx_dir/www"
  chmod 755 "$nginx_dir" "$nginx_dir/www"
  sed -e "s|@DIR@|$nginx_dir|g" -e "s|@PORT@|$nginx_port|g" "$bench/nginx.conf.in" >"$nginx_dir/nginx.conf"
  "$(nginx_binary)" -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/error.log" \
    >>"$tmp/nginx.log" 2>&1 &
  nginx_pid=$!
  track "$nginx_pid" nginx
  wait_until nginx "$nginx_pid" 10 curl -sf --max-time 2 "http://127.0.0.1:$nginx_port/ready"
}

service_url() { echo "http://127.0.0.1:$service_port$1"; }
nginx_url() { echo "http://127.0.0.1:$nginx_port$1"; }

# ---------------------------------------------------------------------------
# Fixtures: the cached answer and the 401 body as nginx's static files, the
# write bodies, and checks that each scenario measures what it claims to.

# curl with the bearer token; prints the status and writes the body to `out`.
service_request() {  # out curl-args...
  local out=$1
  shift
  curl -s --max-time 10 -o "$out" -w '%{http_code}' -H "Authorization: Bearer $token" "$@"
}

warm_cache_and_copy_answers() {
  local status searches
  status=$(service_request "$tmp/first-answer.json" "$(service_url "$cached_search")")
  [ "$status" = 200 ] || die "the first search answered $status"
  searches=$(es_requests "$es_port" _search)
  status=$(service_request "$nginx_dir/www/search.json" "$(service_url "$cached_search")")
  [ "$status" = 200 ] || die "the repeated search answered $status"
  [ "$(es_requests "$es_port" _search)" = "$searches" ] ||
    die "the repeated search reached Elasticsearch: it was not answered from the cache"
  grep -q '"results":\[{' "$nginx_dir/www/search.json" || die "the cached answer holds no hits"

  status=$(curl -s --max-time 10 -o "$nginx_dir/www/unauthorized.json" -w '%{http_code}' \
    "$(service_url "$cached_search")")
  [ "$status" = 401 ] || die "a search without a token answered $status"
  chmod 644 "$nginx_dir/www/search.json" "$nginx_dir/www/unauthorized.json"

  cmp -s "$nginx_dir/www/search.json" <(curl -s --max-time 10 "$(nginx_url /search.json)") ||
    die "nginx does not serve the cached answer's bytes"
  cmp -s "$nginx_dir/www/unauthorized.json" <(curl -s --max-time 10 "$(nginx_url /unauthorized.json)") ||
    die "nginx does not serve the 401 body's bytes"
}

write_bodies() {
  bulk_body "$bulk_entries" >"$tmp/bulk.json"
  message_document 1 >"$tmp/message.json"
}

# Sends `count` bulk requests one after another and checks that each took
# exactly one Elasticsearch request, a _bulk.
bulk_round_trips=""
check_bulk_round_trips() {  # count
  local count=$1 i status total0 bulk0 total1 bulk1
  total0=$(es_requests "$es_port")
  bulk0=$(es_requests "$es_port" _bulk)
  for ((i = 0; i < count; i++)); do
    status=$(service_request "$tmp/bulk-answer.json" -X POST -H 'Content-Type: application/json' \
      --data-binary "@$tmp/bulk.json" "$(service_url /api/v1/index/bulk)")
    [ "$status" = 200 ] || die "a bulk request answered $status: $(cat "$tmp/bulk-answer.json")"
    grep -q "\"indexed\":$bulk_entries,\"failed\":0" "$tmp/bulk-answer.json" ||
      die "a bulk request did not index all $bulk_entries entries: $(cat "$tmp/bulk-answer.json")"
  done
  total1=$(es_requests "$es_port")
  bulk1=$(es_requests "$es_port" _bulk)
  [ $((bulk1 - bulk0)) -eq $((total1 - total0)) ] ||
    echo "bench: bulk requests also sent $((total1 - total0 - bulk1 + bulk0)) other Elasticsearch requests" >&2
  bulk_round_trips=$(ratio $((total1 - total0)) "$count" 2)
}

check_single_index() {
  local status
  status=$(service_request "$tmp/index-answer.json" -X POST -H 'Content-Type: application/json' \
    --data-binary "@$tmp/message.json" "$(service_url /api/v1/index/message)")
  [ "$status" = 201 ] || die "indexing one message answered $status: $(cat "$tmp/index-answer.json")"
}

# ---------------------------------------------------------------------------
# Scenarios

declare -A RPS P50 P99 CPU BACKEND_CPU ES_PER_REQUEST ERRORS LABEL
SCENARIOS=()

# Runs wrk and records its figures under `key`. `server` is "service" or
# "nginx": whose CPU time is charged to the requests. The wrk arguments end
# with the URL, then "--" and the Lua script's own arguments, if any.
#   expect: 2xx (every answer a success) or 401 (every answer a refusal)
run_scenario() {  # key label server expect connections wrk-args...
  local key=$1 label=$2 server=$3 expect=$4 connections=$5
  shift 5
  local -a server_pids backend_pids=()
  if [ "$server" = nginx ]; then
    mapfile -t server_pids < <(echo "$nginx_pid"; children_of "$nginx_pid")
  else
    server_pids=("$service_pid")
    backend_pids=("$redis_pid" "$es_pid")
  fi

  : >"$service_log"
  local es0 cpu0 backend0 es1 cpu1 backend1 wrk_pid status=0
  es0=$(es_requests "$es_port")
  cpu0=$(cpu_ticks "${server_pids[@]}")
  backend0=$(cpu_ticks "${backend_pids[@]}")

  printf '  %-44s' "$label" >&2
  wrk -t"$threads" -c"$connections" -d"${secs}s" --latency "$@" >"$tmp/wrk-$key.txt" 2>&1 &
  wrk_pid=$!
  track "$wrk_pid" wrk
  wait "$wrk_pid" || status=$?
  untrack "$wrk_pid"
  if [ "$status" -ne 0 ]; then
    cat "$tmp/wrk-$key.txt" >&2
    die "wrk failed ($status) in scenario: $label"
  fi
  # Requests wrk gave up on at its deadline finish before the readings.
  sleep 0.5

  cpu1=$(cpu_ticks "${server_pids[@]}")
  backend1=$(cpu_ticks "${backend_pids[@]}")
  es1=$(es_requests "$es_port")

  local parsed requests rps p50 p99 non2xx socket_errors
  parsed=$(parse_wrk "$tmp/wrk-$key.txt") || {
    cat "$tmp/wrk-$key.txt" >&2
    die "cannot read wrk's output in scenario: $label"
  }
  read -r requests rps p50 p99 non2xx socket_errors <<<"$parsed"
  [ "$requests" -gt 0 ] || die "no request completed in scenario: $label"

  SCENARIOS+=("$key")
  LABEL[$key]=$label
  RPS[$key]=$rps
  P50[$key]=$p50
  P99[$key]=$p99
  CPU[$key]=$(micros_per_request $((cpu1 - cpu0)) "$requests")
  if [ "$server" = nginx ]; then
    BACKEND_CPU[$key]="-"
    ES_PER_REQUEST[$key]="-"
  else
    BACKEND_CPU[$key]=$(micros_per_request $((backend1 - backend0)) "$requests")
    ES_PER_REQUEST[$key]=$(ratio $((es1 - es0)) "$requests" 2)
  fi
  if [ "$expect" = 401 ]; then
    ERRORS[$key]=$((requests - non2xx + socket_errors))
  else
    ERRORS[$key]=$((non2xx + socket_errors))
  fi
  printf '%8.0f req/s\n' "$rps" >&2
}

# ---------------------------------------------------------------------------
# The report

print_table() {
  local key rss_peak_kib
  rss_peak_kib=$(memory_kib "$service_pid" VmHWM)

  echo
  printf 'Load benchmark: wrk -t%d -c64 -d%ds --latency per scenario, %d cores, %s\n' \
    "$threads" "$secs" "$(nproc)" "$(date -u '+%Y-%m-%d %H:%M UTC')"
  printf 'Elasticsearch stand-in: %d hits per search, %d ms per search; writes run on an emptied cache\n\n' \
    "$hits" "$search_delay_ms"
  printf '%-44s %10s %9s %9s %10s %10s %7s %7s\n' \
    scenario req/s "p50 ms" "p99 ms" "CPU us/req" "backend us" "ES/req" errors
  printf '%s\n' "$(printf '%.0s-' {1..113})"
  for key in "${SCENARIOS[@]}"; do
    printf '%-44s %10.0f %9.2f %9.2f %10s %10s %7s %7s\n' "${LABEL[$key]}" "${RPS[$key]}" \
      "${P50[$key]}" "${P99[$key]}" "${CPU[$key]}" "${BACKEND_CPU[$key]}" \
      "${ES_PER_REQUEST[$key]}" "${ERRORS[$key]}"
  done

  local hit_rps hit_cpu hit_p99 refusal_rps global_p99 global_p50 global_cpu rss_mib
  hit_rps=$(ratio "${RPS[a]}" "${RPS[b]}")
  hit_cpu=$(ratio "${CPU[a]}" "${CPU[b]}")
  hit_p99=$(ratio "${P99[a]}" "${P99[b]}")
  refusal_rps=$(ratio "${RPS[c]}" "${RPS[d]}")
  global_p99=$(ratio "${P99[e]}" "${P99[f]}")
  global_p50=$(ratio "${P50[e]}" "${P50[f]}")
  global_cpu=$(ratio "${CPU[e]}" "${CPU[f]}")
  rss_mib=$(awk -v k="$rss_peak_kib" 'BEGIN { printf "%.1f", k / 1024 }')

  echo
  printf '%-52s %10s %10s %6s\n' target measured limit result
  printf '%s\n' "$(printf '%.0s-' {1..81})"
  target_row() { printf '%-52s %10s %10s %6s\n' "$1" "$2" "$3" "$(verdict "$2" "$4" "$5")"; }
  target_row "cache-hit req/s vs nginx" "$hit_rps" ">= 0.75" ge 0.75
  target_row "cache-hit CPU per request vs nginx" "$hit_cpu" "<= 1.5" le 1.5
  target_row "cache-hit p99 vs nginx" "$hit_p99" "<= 1.5" le 1.5
  target_row "401 req/s vs nginx static body of the same size" "$refusal_rps" ">= 0.8" ge 0.8
  target_row "global vs single-collection search, p50" "$global_p50" "<= 1.5" le 1.5
  target_row "global vs single-collection search, p99" "$global_p99" "<= 1.5" le 1.5
  target_row "global vs single-collection search, CPU per request" "$global_cpu" "<= 1.5" le 1.5
  target_row "Elasticsearch round trips per $bulk_entries-entry bulk" "$bulk_round_trips" "= 1" eq 1
  target_row "service peak RSS (VmHWM), MiB" "$rss_mib" "< 64" lt 64
  echo
  echo "CPU us/req: user+system time of the server (service, or nginx's master and workers) per"
  echo "completed request; backend us: the same for redis-server and the stand-in together."
  echo "ES/req: requests the stand-in received per completed request (wrk abandons its last"
  echo "in-flight requests, so a run may show slightly more). Errors: socket errors plus"
  echo "unexpected statuses. The bulk round trips come from $bulk_checks sequential requests."
}

# ---------------------------------------------------------------------------
# Modes

start_everything() {
  jwt_secret=$(head -c 24 /dev/urandom | base64)
  token=$(JWT_SECRET=$jwt_secret "$repo/build/mint-token" bench 86400)
  start_redis
  start_stand_in
  start_service
}

run_table() {
  start_everything
  start_nginx
  warm_cache_and_copy_answers
  write_bodies
  local auth=(-H "Authorization: Bearer $token")

  echo "Running $((8 * secs)) s of load (8 scenarios of ${secs} s):" >&2
  run_scenario a "(a) cache-hit search, service" service 2xx 64 "${auth[@]}" "$(service_url "$cached_search")"
  run_scenario b "(b) the same bytes, nginx static" nginx 2xx 64 "${auth[@]}" "$(nginx_url /search.json)"
  run_scenario c "(c) 401 without a token, service" service 401 64 "$(service_url "$cached_search")"
  run_scenario d "(d) 401-sized static body, nginx" nginx 2xx 64 "$(nginx_url /unauthorized.json)"
  run_scenario e "(e) global search, uncached, 20 ms ES" service 2xx 64 "${auth[@]}" \
    -s "$bench/lua/distinct_query.lua" "$(service_url /)" -- /api/v1/search g
  run_scenario f "(f) messages search, uncached, 20 ms ES" service 2xx 64 "${auth[@]}" \
    -s "$bench/lua/distinct_query.lua" "$(service_url /)" -- /api/v1/search/messages m

  # Every write drops its collection's cached pages with a SCAN over the whole
  # cache, so the write figures start from the same empty cache each run.
  redis-cli -p "$redis_port" -n 8 flushdb >/dev/null
  check_bulk_round_trips "$bulk_checks"
  check_single_index
  run_scenario g "(g) bulk of $bulk_entries messages" service 2xx 64 "${auth[@]}" \
    -s "$bench/lua/post_file.lua" "$(service_url /api/v1/index/bulk)" -- "$tmp/bulk.json"
  run_scenario h "(h) index one message" service 2xx 64 "${auth[@]}" \
    -s "$bench/lua/post_file.lua" "$(service_url /api/v1/index/message)" -- "$tmp/message.json"

  print_table
}

run_soak() {
  start_everything
  local status
  status=$(service_request "$tmp/first-answer.json" "$(service_url "$cached_search")")
  [ "$status" = 200 ] || die "the first search answered $status"

  echo "Soak: cache-hit search, wrk -t$threads -c256 -d${secs}s, VmRSS of the service every 5 s" >&2
  local -a samples=()
  samples+=("$(memory_kib "$service_pid" VmRSS)")
  wrk -t"$threads" -c256 -d"${secs}s" --latency -H "Authorization: Bearer $token" \
    "$(service_url "$cached_search")" >"$tmp/wrk-soak.txt" 2>&1 &
  local wrk_pid=$!
  track "$wrk_pid" wrk
  local elapsed=0
  while [ "$elapsed" -lt "$secs" ]; do
    sleep 5
    elapsed=$((elapsed + 5))
    samples+=("$(memory_kib "$service_pid" VmRSS)")
    # A request log line per request: keep /tmp from filling up.
    : >"$service_log"
  done
  status=0
  wait "$wrk_pid" || status=$?
  untrack "$wrk_pid"
  [ "$status" -eq 0 ] || die "wrk failed ($status) in the soak"
  local parsed requests rps p50 p99 non2xx socket_errors peak_kib
  parsed=$(parse_wrk "$tmp/wrk-soak.txt") || die "cannot read wrk's output in the soak"
  read -r requests rps p50 p99 non2xx socket_errors <<<"$parsed"
  peak_kib=$(memory_kib "$service_pid" VmHWM)

  echo
  printf 'Soak: %d requests, %.0f req/s, p50 %.2f ms, p99 %.2f ms, %d errors\n' \
    "$requests" "$rps" "$p50" "$p99" $((non2xx + socket_errors))
  printf '%8s %10s\n' "t (s)" "VmRSS MiB"
  local i
  for i in "${!samples[@]}"; do
    printf '%8d %10.1f\n' $((i * 5)) "$(awk -v k="${samples[i]}" 'BEGIN { print k / 1024 }')"
  done
  # Flatness is judged under load: from the first sample after the start on.
  local spread peak_mib
  spread=$(printf '%s\n' "${samples[@]:1}" |
    awk 'NR == 1 || $1 < min { min = $1 } NR == 1 || $1 > max { max = $1 }
         END { printf "%.1f", (max - min) * 100 / min }')
  peak_mib=$(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }')
  printf '\n%-44s %10s %10s %6s\n' target measured limit result
  printf '%-44s %10s %10s %6s\n' "peak RSS (VmHWM), MiB" "$peak_mib" "< 64" "$(verdict "$peak_mib" lt 64)"
  printf '%-44s %10s %10s %6s\n' "RSS spread under load (max-min)/min, %" "$spread" "<= 10" \
    "$(verdict "$spread" le 10)"
}

prepare
if [ "$mode" = soak ]; then
  run_soak
else
  run_table
fi
