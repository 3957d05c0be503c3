# shellcheck shell=bash
# Request bodies of the write scenarios. Sourced by bench/run.sh.

# A message document of the product's shape; `n` varies ids and text.
message_document() {  # n
  local n=$1
  printf '{"id":"bench-m%d","workspace_id":"w1","channel_id":"c%d","user_id":"u%d",' "$n" $((n % 7)) $((n % 13))
  printf '"content":"Release %d is on staging: please review the rollback plan, the latency dashboards and the customer feedback before the weekly planning meeting on Thursday.",' "$n"
  printf '"created_at":"2026-01-%02dT09:%02d:00Z"}' $((n % 28 + 1)) $((n % 60))
}

# {"documents":[{"index":"velmora_messages","id":...,"document":{...}}, ...]}
bulk_body() {  # entries
  local i
  printf '{"documents":['
  for ((i = 1; i <= $1; i++)); do
    [ "$i" -gt 1 ] && printf ','
    printf '{"index":"velmora_messages","id":"bench-m%d","document":' "$i"
    message_document "$i"
    printf '}'
  done
  printf ']}'
}
