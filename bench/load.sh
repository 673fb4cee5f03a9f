#!/usr/bin/env bash
# Load run on 127.0.0.1: wrk (HTTP/1.1) and h2load (HTTP/2 with prior
# knowledge) against "/health" and "/stats" of a Release build of the proxy,
# and, in the same run, against nginx serving a small static file. Prints
# requests/s and latency percentiles per server, protocol, path and number of
# connections, and the proxy's resident memory when idle and after the load.
#
#   bench/load.sh                       # 10 s per point, 1, 64 and 1024 connections
#   DURATION=5 CONNECTIONS="64" bench/load.sh
#
# Servers and load generators run on separate halves of the processors when
# there are at least four. Installs wrk, nghttp2-client and nginx with apt-get
# when they are missing. Run by hand; CI never runs it.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
duration="${DURATION:-10}"
read -r -a connections <<<"${CONNECTIONS:-1 64 1024}"
build="${BUILD_DIR:-$root/build-load}"
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

# --- tools -------------------------------------------------------------------
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v h2load >/dev/null || missing+=(nghttp2-client)
[ -x "$nginx_bin" ] || missing+=(nginx)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing: ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
  nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
fi

"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF >/dev/null
cmake --build "$build" --target tarnwick >&2

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# --- processors ----------------------------------------------------------------
cpus="$(nproc)"
server_pin=()
client_pin=()
client_cpus="$cpus"
server_cpus="$cpus"
if [ "$cpus" -ge 4 ] && command -v taskset >/dev/null; then
  half=$((cpus / 2))
  server_pin=(taskset -c "0-$((half - 1))")
  client_pin=(taskset -c "$half-$((cpus - 1))")
  server_cpus="$half"
  client_cpus=$((cpus - half))
fi

# --- scratch space and clean-up ----------------------------------------------
tmp="$(mktemp -d)"
chmod 755 "$tmp"  # nginx workers may run as another user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    port_open "$port" || { echo "$port"; return; }
  done
}

wait_for_port() {
  for _ in $(seq 1 500); do
    port_open "$1" && return 0
    sleep 0.02
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# --- the proxy -------------------------------------------------------------------
proxy_port="$(free_port)"
cat >"$tmp/tarnwick.yaml" <<YAML
server:
  bind: "127.0.0.1:$proxy_port"
logging:
  level: "warn"
YAML
"${server_pin[@]}" "$build/tarnwick" -c "$tmp/tarnwick.yaml" >"$tmp/proxy.log" 2>&1 &
proxy_pid=$!
pids+=("$proxy_pid")
wait_for_port "$proxy_port"
sleep 1
proxy_idle_rss="$(rss_kib "$proxy_pid")"

# --- nginx: one cleartext listener per protocol ------------------------------
nginx_h1="$(free_port)"
nginx_h2="$(free_port)"
while [ "$nginx_h2" = "$nginx_h1" ] || [ "$nginx_h2" = "$proxy_port" ]; do nginx_h2="$(free_port)"; done
mkdir -p "$tmp/www" "$tmp/nginx-temp"
# The same bytes as the proxy's "/health" answer.
printf '%s' '{"service":"tarnwick","status":"healthy","version":"0.1.0"}' >"$tmp/www/health.json"
chmod -R a+rX "$tmp/www"
site() {
  cat <<SITE
  server {
    listen 127.0.0.1:$1 $2;
    root $tmp/www;
    default_type application/json;
    location = /health { try_files /health.json =404; }
  }
SITE
}
cat >"$tmp/nginx.conf" <<CONF
worker_processes $server_cpus;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log warn;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/nginx-temp/body;
  proxy_temp_path $tmp/nginx-temp/proxy;
  fastcgi_temp_path $tmp/nginx-temp/fastcgi;
  uwsgi_temp_path $tmp/nginx-temp/uwsgi;
  scgi_temp_path $tmp/nginx-temp/scgi;
$(site "$nginx_h1" "")
$(site "$nginx_h2" "http2")
}
CONF
"${server_pin[@]}" "$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" &
pids+=($!)
wait_for_port "$nginx_h1"
wait_for_port "$nginx_h2"

# --- load ----------------------------------------------------------------------
threads_for() { local c=$1; [ "$c" -lt "$client_cpus" ] && echo "$c" || echo "$client_cpus"; }

# "31.00us" / "1.20ms" / "1.10s" -> milliseconds
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n
  }'
}

rows=()

run_wrk() {  # server url path connections
  local out rps p50 p90 p99 errors
  out="$("${client_pin[@]}" wrk -t "$(threads_for "$4")" -c "$4" -d "${duration}s" --latency "$2$3" 2>&1)" || true
  rps="$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")"
  p50="$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$out")")"
  p90="$(to_ms "$(awk '$1 == "90%" { print $2 }' <<<"$out")")"
  p99="$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")"
  errors="$(awk '/Non-2xx/ { e += $NF } /Socket errors/ { gsub(",", ""); e += $4 + $6 + $8 + $10 } END { print e + 0 }' <<<"$out")"
  rows+=("| $1 | HTTP/1.1 | $3 | $4 | $rps | $p50 | $p90 | $p99 | $errors |")
}

run_h2load() {  # server url path connections
  local out log rps errors
  log="$tmp/h2load.log"
  rm -f "$log"
  out="$("${client_pin[@]}" h2load -c "$4" -t "$(threads_for "$4")" -m 1 -D "$duration" --log-file="$log" "$2$3" 2>&1)" || true
  touch "$log"
  rps="$(awk '/^finished in/ { print $4 }' <<<"$out")"
  errors="$(awk '/^requests:/ { print $10 + $12 + $14 }' <<<"$out")"
  read -r p50 p90 p99 < <(cut -f3 "$log" | sort -n | awk '
    { d[NR] = $1 }
    function at(p,  i) { i = int(NR * p + 0.999999); if (i < 1) i = 1; return d[i] / 1000 }
    END { printf "%.3f %.3f %.3f\n", at(0.50), at(0.90), at(0.99) }')
  rows+=("| $1 | HTTP/2 | $3 | $4 | $rps | $p50 | $p90 | $p99 | $errors |")
}

for c in "${connections[@]}"; do
  for path in /health /stats; do
    echo "load: $c connections, $path" >&2
    run_wrk tarnwick "http://127.0.0.1:$proxy_port" "$path" "$c"
    run_h2load tarnwick "http://127.0.0.1:$proxy_port" "$path" "$c"
  done
  run_wrk nginx "http://127.0.0.1:$nginx_h1" /health "$c"
  run_h2load nginx "http://127.0.0.1:$nginx_h2" /health "$c"
done
proxy_loaded_rss="$(rss_kib "$proxy_pid" 2>/dev/null || echo 0)"

echo
echo "$(date -u +%Y-%m-%dT%H:%MZ), $cpus processors (servers on $server_cpus, load generators on $client_cpus), ${duration} s per point"
echo
echo "| server | protocol | path | connections | requests/s | p50 ms | p90 ms | p99 ms | errors |"
echo "|---|---|---|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${rows[@]}"
echo
kill -0 "$proxy_pid" 2>/dev/null || echo "tarnwick exited during the run: $(tail -c 500 "$tmp/proxy.log")"
echo "tarnwick resident memory: idle $((proxy_idle_rss / 1024)) MiB ($proxy_idle_rss KiB), after the load $((proxy_loaded_rss / 1024)) MiB"
