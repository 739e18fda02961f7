#!/bin/bash
# The serving program under the h2load and gtlsclient grid: errored
# requests per case and run, with the machine's load beside each run.
#
#   bench/provider_grid.sh [SERVE] [RUNS] [REQUESTS] [MIN_LOAD]
#
# SERVE defaults to the benchmark build's serving program.  HTTP/2 over
# cleartext and TLS: h2load -n REQUESTS (200000) with -c8 -m8, -c1 -m64,
# -c64 -m1, -c8 -m63 and -c64 -m8, a fresh server per run.  HTTP/3: 10
# gtlsclients x 100 requests at once; errored is what was not answered
# with 200.  When the one-minute load is below MIN_LOAD (25) the script
# starts busy loops to bring it there and stops them at the end.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
serve=${1:-$here/build-bench/tests/helpers/vn_helper_serve}
runs=${2:-5}
requests=${3:-200000}
min_load=${4:-25}
[ -x "$serve" ] || { echo "no serving program at $serve (make bench builds it)" >&2; exit 2; }
for tool in h2load gtlsclient openssl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
done

dir=$(mktemp -d /tmp/vn_grid.XXXXXX)
burners=()
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  for b in "${burners[@]}"; do kill "$b" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
head -c 1000 /dev/zero | tr '\0' b >"$dir/index.html"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/key.pem" -out "$dir/chain.pem" \
  -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null

load() { cut -d' ' -f1 /proc/loadavg; }

raise_load() {
  local now need
  now=$(load)
  need=$(awk -v l="$now" -v m="$min_load" 'BEGIN { n = int(m - l + 0.999); print (n > 0 ? n : 0) }')
  for ((i = 0; i < need; i++)); do
    (while :; do :; done) &
    burners+=($!)
  done
  [ "$need" -gt 0 ] && echo "# load $now below $min_load: started $need busy loops; waiting a minute for the average"
  [ "$need" -gt 0 ] && sleep 60
}

# Starts the serving program with the given arguments; sets $port.
start_server() {
  rm -f "$dir/port"
  "$serve" --port 0 --file "$dir/index.html" "$@" >"$dir/port" 2>/dev/null &
  server=$!
  port=
  for _ in $(seq 100); do
    port=$(awk '/^port /{print $2}' "$dir/port" 2>/dev/null)
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "serving program did not start" >&2
  exit 1
}

stop_server() {
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  server=
}

raise_load
echo "case,run,errored,failed,succeeded,load"
cases=("8 8" "1 64" "64 1" "8 63" "64 8")
for run in $(seq "$runs"); do
  for scheme in h2c tls; do
    if [ "$scheme" = tls ]; then start_server --tls "$dir/chain.pem" "$dir/key.pem"; else start_server; fi
    url=$([ "$scheme" = tls ] && echo https || echo http)://127.0.0.1:$port/index.html
    for c in "${cases[@]}"; do
      set -- $c
      out=$(h2load -n "$requests" -c "$1" -m "$2" "$url" 2>&1)
      line=$(grep '^requests:' <<<"$out")
      errored=$(sed -n 's/.* \([0-9]*\) errored.*/\1/p' <<<"$line")
      failed=$(sed -n 's/.* \([0-9]*\) failed.*/\1/p' <<<"$line")
      succeeded=$(sed -n 's/.* \([0-9]*\) succeeded.*/\1/p' <<<"$line")
      echo "$scheme -c$1 -m$2,$run,${errored:-?},${failed:-?},${succeeded:-?},$(load)"
    done
    stop_server
  done
  start_server --tls "$dir/chain.pem" "$dir/key.pem" --protocols 2
  clients=()
  for i in $(seq 10); do
    # Without -q gtlsclient prints each response's fields.
    gtlsclient --exit-on-all-streams-close -n 100 127.0.0.1 "$port" https://localhost/ >"$dir/h3.$i" 2>&1 &
    clients+=($!)
  done
  wait "${clients[@]}"
  served=$(cat "$dir"/h3.* | grep -c ':status: 200')
  echo "h3 10x100,$run,$((1000 - served)),,$served,$(load)"
  stop_server
done
