#!/usr/bin/env bash
# Prints a development bearer token signed with $JWT_SECRET (the secret itself
# is never printed): scripts/mint-token.sh [subject] [lifetime-seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${JWT_SECRET:-}" ]; then
  echo "JWT_SECRET is not set; run as: JWT_SECRET='<your secret>' scripts/mint-token.sh" >&2
  exit 2
fi
if [ ! -x build/mint-token ]; then
  scripts/setup.sh
  cmake --preset default >/dev/null
  cmake --build --preset default --target mint-token >/dev/null
fi
exec build/mint-token "$@"
