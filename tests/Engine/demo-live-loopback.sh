#!/usr/bin/env bash
# The demo host captures five UDP datagrams on loopback and stops by itself: five rows of the
# capture, then the closing line. Capturing needs root; without it the test is skipped (77).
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
# Datagrams go out until the capture has its five; the capture may start after the first ones.
sent=0
while kill -0 "$pid" 2> /dev/null && [ "$sent" -lt 4000 ]; do
  printf 'demo %d' "$sent" > "/dev/udp/127.0.0.1/$port" 2> /dev/null
  sent=$((sent + 1))
  sleep 0.02
done
if kill -0 "$pid" 2> /dev/null; then
  kill -TERM "$pid"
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
