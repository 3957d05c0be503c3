# shellcheck shell=bash
# Readings taken around each load run: CPU time and memory from /proc, wrk's
# summary, the Elasticsearch stand-in's request counts. Sourced by bench/run.sh.

CLOCK_TICKS=$(getconf CLK_TCK)

# utime + stime (clock ticks) summed over the given processes, all threads
# included; a process that is gone counts 0.
cpu_ticks() {  # pid...
  local pid line rest total=0
  local -a f
  for pid in "$@"; do
    line=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    # The command name may hold blanks; the fields after it do not.
    rest=${line##*) }
    read -r -a f <<<"$rest"
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}

# The direct children of a process (nginx's workers).
children_of() {  # pid
  local stat line rest
  local -a f
  for stat in /proc/[0-9]*/stat; do
    line=$(cat "$stat" 2>/dev/null) || continue
    rest=${line##*) }
    read -r -a f <<<"$rest"
    if [ "${f[1]}" = "$1" ]; then
      stat=${stat#/proc/}
      echo "${stat%/stat}"
    fi
  done
}

# A memory figure of /proc/<pid>/status in KiB: VmRSS (now) or VmHWM (peak).
memory_kib() {  # pid field
  awk -v field="$2:" '$1 == field {print $2}' "/proc/$1/status"
}

# Parses wrk's --latency output into one line:
#   requests req_per_s p50_ms p99_ms non_2xx_3xx socket_errors
parse_wrk() {  # file
  awk '
    function ms(text,   value, unit) {
      value = text + 0
      unit = text
      sub(/^[0-9.]+/, "", unit)
      if (unit == "us") return value / 1000
      if (unit == "ms") return value
      if (unit == "s") return value * 1000
      if (unit == "m") return value * 60000
      if (unit == "h") return value * 3600000
      return -1
    }
    /^ +50% / { p50 = ms($2) }
    /^ +99% / { p99 = ms($2) }
    / requests in / { requests = $1 }
    /^Requests\/sec:/ { rps = $2 }
    /Non-2xx or 3xx responses:/ { non2xx = $NF }
    /Socket errors:/ {
      gsub(/,/, "")
      errors = $4 + $6 + $8 + $10
    }
    END {
      if (requests == "" || rps == "") exit 1
      printf "%d %.2f %.3f %.3f %d %d\n", requests, rps, p50, p99, non2xx + 0, errors + 0
    }
  ' "$1"
}

# The stand-in's count of requests: all of them, or those of one operation
# ("_bulk", "_search", "_doc", ...).
es_requests() {  # port [operation]
  local stats
  stats=$(curl -sf --max-time 5 "http://127.0.0.1:$1/_stand_in/stats") || return 1
  if [ -z "${2:-}" ]; then
    sed -n 's/.*"requests":\([0-9]*\).*/\1/p' <<<"$stats"
  else
    local n
    n=$(sed -n "s/.*\"$2\":\([0-9]*\).*/\1/p" <<<"$stats")
    echo "${n:-0}"
  fi
}

# a / b with `digits` decimals; "-" when b is zero or either is missing.
ratio() {  # a b [digits]
  awk -v a="${1:--}" -v b="${2:--}" -v d="${3:-2}" \
    'BEGIN { if (a == "-" || b == "-" || b + 0 == 0) print "-"; else printf "%.*f\n", d, a / b }'
}

# CPU time in microseconds per request from a tick difference.
micros_per_request() {  # ticks requests
  awk -v t="$1" -v n="$2" -v hz="$CLOCK_TICKS" \
    'BEGIN { if (n + 0 == 0) print "-"; else printf "%.1f\n", t * 1000000 / hz / n }'
}

# "PASS" when `value op limit` holds (op: le, ge, lt, eq), "FAIL" otherwise,
# "n/a" without a value.
verdict() {  # value op limit
  awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN {
    if (v == "-" || v == "") { print "n/a"; exit }
    ok = (op == "le" && v + 0 <= l + 0) || (op == "ge" && v + 0 >= l + 0) ||
         (op == "lt" && v + 0 < l + 0) || (op == "eq" && v + 0 == l + 0)
    print (ok ? "PASS" : "FAIL")
  }'
}
