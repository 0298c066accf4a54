#!/usr/bin/env bash
# Hand check of quorvel-devpeer with curl, gzip and openssl: starts the peer, walks
# through enrollment, signed and pending webhooks, error injection and the control
# API, and stops it with SIGTERM.
# usage: tools/devpeer/smoke.sh [path/to/quorvel-devpeer]
set -euo pipefail
peer=${1:-build/tools/quorvel-devpeer}
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

"$peer" --port-file "$work/ports" --stats-file "$work/stats.json" --rncp-ini "$work/rncp.ini" \
  --approve-after 1 --lines-per-second 0 --initial-lines 4 --quiet >"$work/out.log" 2>&1 &
pid=$!
for _ in $(seq 50); do [[ -s $work/ports ]] && break; sleep 0.1; done
source "$work/ports"
B=http://127.0.0.1:$bridge S=http://127.0.0.1:$service
failures=0
check() {  # check NAME EXPECTED ACTUAL
  if [[ $2 == "$3" ]]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
status() { curl -s -o "$work/body" -w '%{http_code}' "$@"; }
stat() { curl -s "$S/devpeer/stats" | sed -n "s/.*\"$1\": \([^,]*\),*/\1/p"; }
enroll() {
  status -X POST -H 'Content-Type: application/json' \
    -d "{\"enrollment_token\":\"$1\",\"collector_version\":\"2026.03.31.3\"}" "$S/webhook/cbridge/enroll"
}
json() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" "$work/body"; }
# post KIND DEVICE SECRET-or-"token:T" JSON-TEXT
post() {
  local path=/webhook/cbridge/inventory auth=()
  [[ $1 == lastheard ]] && path=/webhook/cbridge/lastheard/delta
  printf '%s' "$4" | gzip -n -c >"$work/wire"
  if [[ $3 == token:* ]]; then
    auth=(-H "X-Quorvel-Enrollment-Token: ${3#token:}")
  else
    local ts sig
    ts=$(date +%s)
    sig=$({ printf '%s.' "$ts"; cat "$work/wire"; } | openssl dgst -sha256 -hmac "$3" -r | cut -d' ' -f1)
    auth=(-H "X-Quorvel-Timestamp: $ts" -H "X-Quorvel-Signature: sha256=$sig")
  fi
  status -X POST -H 'Content-Type: application/json' -H 'Content-Encoding: gzip' \
    -H "X-Quorvel-Device: $2" "${auth[@]}" --data-binary @"$work/wire" "$S$path"
}
rows() {
  local r="" sep=""
  for line in "$@"; do r+="$sep{\"raw\":\"$line\"}"; sep=,; done
  echo "{\"source\":\"netwatchfile\",\"rows\":[$r],\"metadata\":{\"collector_version\":\"2026.03.31.3\",\"device_id\":\"$device\"}}"
}

check "report answers 200" 200 "$(status "$B/report?netwatchfile")"
check "report has 4 lines" 4 "$(grep -c . "$work/body")"
check "other report is 404" 404 "$(status "$B/report")"
grep -q '^password = secret$' "$work/rncp.ini" && echo "ok   sample INI written"

check "first enrollment" 200 "$(enroll tok-abcdef123456)"
check "pending" pending "$(json status)"
device=$(json device_id)
check "pending inventory" 200 "$(post inventory "$device" token:tok-abcdef123456 \
  '{"source":"rncp_ini","files":[{"name":"x","path":"/x","size_bytes":0,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","content":""}],"metadata":{"collector_version":"2026.03.31.3","device_id":"'"$device"'"}}')"
check "unknown token" 401 "$(post inventory "$device" token:nope '{}')"
check "signed before approval" 401 "$(post lastheard "$device" whatever "$(rows a)")"
sleep 1.1
check "second enrollment" 200 "$(enroll tok-abcdef123456)"
check "approved" approved "$(json status)"
secret=$(json shared_secret)
check "secret is 64 hex" 64 "${#secret}"

check "signed lastheard" 200 "$(post lastheard "$device" "$secret" "$(rows one two)")"
check "again, one new" 200 "$(post lastheard "$device" "$secret" "$(rows two three)")"
check "distinct rows" 3 "$(stat distinct_rows)"
check "duplicate rows" 1 "$(stat duplicate_rows)"
check "wrong secret" 401 "$(post lastheard "$device" "not-$secret" "$(rows four)")"
check "refusal body" '{"error":"bridge is not approved"}' "$(cat "$work/body")"
check "bad signatures" 1 "$(stat bad_signatures)"
check "unknown device" 401 "$(post lastheard nobody "$secret" "$(rows four)")"
check "lastheard without signature" 401 "$(post lastheard "$device" token:tok-abcdef123456 "$(rows four)")"
check "not gzip" 415 "$(status -X POST -H "X-Quorvel-Device: $device" -d '{}' "$S/webhook/cbridge/lastheard/delta")"
head -c $((65 << 20)) /dev/zero | gzip -c >"$work/bomb.gz"
ts=$(date +%s)
sig=$({ printf '%s.' "$ts"; cat "$work/bomb.gz"; } | openssl dgst -sha256 -hmac "$secret" -r | cut -d' ' -f1)
check "inflation limit" 413 "$(status -X POST -H 'Content-Encoding: gzip' -H "X-Quorvel-Device: $device" \
  -H "X-Quorvel-Timestamp: $ts" -H "X-Quorvel-Signature: sha256=$sig" --data-binary @"$work/bomb.gz" \
  "$S/webhook/cbridge/lastheard/delta")"

control() { status -X POST -d "$1" "$S/devpeer/control"; }
check "control: fail twice" 200 "$(control '{"fail_status":503,"fail_count":2}')"
check "injected 1" 503 "$(post lastheard "$device" "$secret" "$(rows five)")"
check "injected 2" 503 "$(post lastheard "$device" "$secret" "$(rows five)")"
check "after the count" 200 "$(post lastheard "$device" "$secret" "$(rows five)")"
check "control: unknown key" 400 "$(control '{"no_such":1}')"
check "control: wrong type" 400 "$(control '{"stall":"yes"}')"
check "control: stall" 200 "$(control '{"stall":true}')"
check "stalled request times out" 000 "$(status -m 1 -X POST "$S/webhook/cbridge/enroll" -d '{}' || true)"
check "control still answers" 200 "$(control '{"stall":false,"delay_ms":300}')"
check "delayed answer" 200 "$(enroll tok-abcdef123456)"
check "control: bridge 500" 200 "$(control '{"delay_ms":0,"bridge_status":500}')"
check "report 500" 500 "$(status "$B/report?netwatchfile")"
check "control: big line, 2 more lines" 200 "$(control '{"bridge_status":200,"bridge_big_line":100000,"bridge_add_lines":2}')"
check "report with big line" 200 "$(status "$B/report?netwatchfile")"
check "big line length" 100000 "$(awk 'length($0) > 1000 { print length($0) }' "$work/body")"
check "distinct lines served" 7 "$(stat bridge_lines_served_distinct)"
check "control: bridge down" 200 "$(control '{"bridge_down":true}')"
check "report refused" 000 "$(status "$B/report?netwatchfile" || true)"
check "control: bridge up" 200 "$(control '{"bridge_down":false}')"
check "report back" 200 "$(status "$B/report?netwatchfile")"
check "control: revoke" 200 "$(control '{"revoke_now":true}')"
check "revoked answer" 200 "$(enroll tok-abcdef123456)"
check "revoked" revoked "$(json status)"
check "signed after revocation" 401 "$(post lastheard "$device" "$secret" "$(rows six)")"

kill -TERM "$pid"
wait "$pid" && echo "ok   exit status 0 after SIGTERM" || { echo "FAIL exit status $?"; failures=$((failures + 1)); }
grep -q '"rejected_401"' "$work/stats.json" && echo "ok   stats file written"
echo "--- peer output (last lines)"
tail -n 15 "$work/out.log"
echo "$failures failure(s)"
[[ $failures -eq 0 ]]
