#!/usr/bin/env bash
# The demo host says when it captures; five UDP datagrams sent on loopback only after that are
# five rows, then the closing line, and it stops by itself. Capturing needs root; without it the
# test is skipped (77).
#   demo-live-loopback.sh NETLOOM_DEMO
set -u
demo="$1"
if [ "$(id -u)" != 0 ]; then
  echo "skipped: capturing on loopback needs root"
  exit 77
fi
port=47191
out="$(mktemp)"
"$demo" --live lo --count 5 --filter "udp dst port $port" > "$out" 2> "$out.err" &
pid=$!
finish() {
  cat "$out" "$out.err"
  rm -f "$out" "$out.err"
  echo "$1"
  exit 1
}
# Nothing is sent before the demo says it captures: whatever comes after must be captured.
for _ in $(seq 600); do
  grep -qx "Capturing on lo" "$out.err" && break
  kill -0 "$pid" 2> /dev/null || break
  sleep 0.1
done
if ! grep -qx "Capturing on lo" "$out.err"; then
  kill -TERM "$pid" 2> /dev/null
  wait "$pid"
  finish "the demo never said it was capturing"
fi
[ -s "$out" ] && finish "rows came before any datagram was sent"
for sent in 1 2 3 4 5; do
  printf 'demo %d' "$sent" > "/dev/udp/127.0.0.1/$port"
done
for _ in $(seq 600); do
  kill -0 "$pid" 2> /dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2> /dev/null; then
  kill -TERM "$pid"
  wait "$pid"
  finish "the demo did not stop after five datagrams"
fi
wait "$pid"
status=$?
cat "$out" "$out.err"
rows="$(grep -c '"packetNumber":' "$out")"
udp="$(grep -c "\"source\":\"live\".*\"destination\":{\"address\":\"127.0.0.1\",\"port\":$port}" "$out")"
closing="$(tail -n 1 "$out")"
rm -f "$out" "$out.err"
[ "$status" = 0 ] || { echo "exit status $status"; exit 1; }
[ "$rows" = 5 ] || { echo "expected 5 rows, got $rows"; exit 1; }
[ "$udp" = 5 ] || { echo "expected 5 live rows to port $port, got $udp"; exit 1; }
[[ "$closing" =~ ^\{\"packets\":5,\"seconds\":[0-9.]+\}$ ]] || { echo "bad closing line: $closing"; exit 1; }
