#!/usr/bin/env bash
# Hostile HTTP/2 clients against a Release proxy, on 127.0.0.1 only, each run
# bounded in time (bench/h2_hostile does the talking):
#   hold   HOLD_CONNECTIONS (100) connections of HOLD_STREAMS (128) POSTs
#          announcing 2 MiB bodies, each sent all but its last byte at once,
#          then a byte every 10 s, for HOLD_SECONDS (40); prints the proxy's
#          resident memory at the start and its peak.
#   open   OPEN_CONNECTIONS (2000) connections of OPEN_STREAMS (128) POSTs of
#          one byte each held open for OPEN_SECONDS (30), once without a
#          declared length and once declaring 2 MiB, against a fresh proxy
#          under `ulimit -v 4000000` each time and against nginx (proxying to
#          nothing, so it holds the bodies too); meanwhile another client asks
#          /health and posts a 1.5 MiB chat request every second. Prints each
#          server's peak resident size and address space, and the other
#          client's answers that were not 200.
#   hpack  reconnecting clients sending header blocks of one-byte references
#          to one 3 KB table entry, for HPACK_SECONDS (10), against the proxy
#          and against nginx (HTTP/2 cleartext, one worker), both pinned to
#          the same CPU; prints each server's CPU seconds per MB it took.
# Installs nginx when it is missing; builds into $BUILD_DIR (build-hostile).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-hostile}"
hold_seconds="${HOLD_SECONDS:-40}"
hold_connections="${HOLD_CONNECTIONS:-100}"
hold_streams="${HOLD_STREAMS:-128}"
hpack_seconds="${HPACK_SECONDS:-10}"
open_seconds="${OPEN_SECONDS:-30}"
open_connections="${OPEN_CONNECTIONS:-2000}"
open_streams="${OPEN_STREAMS:-128}"
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"

need_nginx
build_release tarnwick h2_hostile

# Server and client on CPUs of their own when there are enough.
cpus="$(nproc)"
server_pin=()
client_pin=()
if [ "$cpus" -ge 4 ] && command -v taskset >/dev/null; then
  server_pin=(taskset -c 0)
  client_pin=(taskset -c 1-3)
fi

hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
peak_kib() { awk '/^VmPeak:/ { print $2 }' "/proc/$1/status"; }
# utime + stime of a process, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticks="$(getconf CLK_TCK)"

new_port
proxy_port="$port"
new_port
unused_port="$port"
cat >"$tmp/tarnwick.yaml" <<YAML
server:
  bind: "127.0.0.1:$proxy_port"
  upstream-url: "http://127.0.0.1:$unused_port/v1"
logging:
  level: "error"
YAML
"${server_pin[@]}" "$build/tarnwick" -c "$tmp/tarnwick.yaml" >"$tmp/proxy.log" 2>&1 &
proxy_pid=$!
pids+=("$proxy_pid")
wait_for_port "$proxy_port"
sleep 1

echo "--- hold: $hold_connections connections x $hold_streams streams of 2 MiB bodies, $hold_seconds s"
start_rss="$(rss_kib "$proxy_pid")"
"${client_pin[@]}" "$build/bench/h2_hostile" hold "$proxy_port" "$hold_seconds" "$hold_connections" "$hold_streams" \
  2097152 2097151
echo "proxy resident: $((start_rss / 1024)) MiB at the start, peak $(($(hwm_kib "$proxy_pid") / 1024)) MiB"
sleep 2
echo "proxy resident after: $(($(rss_kib "$proxy_pid") / 1024)) MiB"

# --- nginx: the hpack run's server, the open run's comparison and its upstream
new_port
nginx_port="$port"
new_port
nginx_hold_port="$port"
new_port
fake_port="$port"
mkdir -p "$tmp/nginx-temp"
printf '%s' '{"id":"chatcmpl-hostile","object":"chat.completion","created":1700000000,"model":"gpt-4o-mini","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}}' >"$tmp/answer.json"
{
  nginx_conf_head 1 8192
  cat <<CONF
  server {
    listen 127.0.0.1:$nginx_port http2;
    location / { return 200 "ok"; }
  }
  server {
    listen 127.0.0.1:$nginx_hold_port http2;
    client_max_body_size 4m;
    location / { proxy_pass http://127.0.0.1:$unused_port; }
  }
  server {
    listen 127.0.0.1:$fake_port;
    client_max_body_size 4m;
    client_body_buffer_size 4m;
    location / {
      default_type application/json;
      return 200 '$(cat "$tmp/answer.json")';
    }
  }
}
CONF
} >"$tmp/nginx.conf"
"${server_pin[@]}" "$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" &
pids+=($!)
wait_for_port "$nginx_port"
wait_for_port "$fake_port"
sleep 1
nginx_worker="$(pgrep -P "$(cat "$tmp/nginx.pid")" | head -1)"

# --- open ----------------------------------------------------------------------
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
python3 -c 'import json; print(json.dumps({"model": "gpt-4o-mini", "messages": [{"role": "user", "content": "a" * (1536 * 1024)}]}))' \
  >"$tmp/upload.json"
# Asks /health and posts the upload every second until $tmp/stop exists;
# counts the answers that were not 200.
other_client() {
  local port="$1" failed=0 asked=0 code
  while [ ! -e "$tmp/stop" ]; do
    for what in health upload; do
      if [ "$what" = health ]; then
        code="$(curl -s -o /dev/null -w '%{http_code}' -m 20 "http://127.0.0.1:$port/health" || true)"
      else
        code="$(curl -s -o /dev/null -w '%{http_code}' -m 20 -H 'content-type: application/json' \
          --data-binary "@$tmp/upload.json" "http://127.0.0.1:$port/v1/chat/completions" || true)"
      fi
      asked=$((asked + 1))
      [ "$code" = 200 ] || failed=$((failed + 1))
    done
    sleep 1
  done
  echo "$asked asked, $failed not 200"
}
maps_peak=0
open_run() {
  local name="$1" pid="$2" port="$3" declared="$4" client_pid maps
  rm -f "$tmp/stop"
  "${client_pin[@]}" "$build/bench/h2_hostile" open "$port" "$open_seconds" "$open_connections" "$open_streams" \
    "$declared" >"$tmp/open.out" &
  client_pid=$!
  local other=""
  if [ "$name" = proxy ]; then
    other_client "$port" >"$tmp/other.out" &
    other=$!
  fi
  maps_peak=0
  while kill -0 "$client_pid" 2>/dev/null; do
    maps="$(wc -l <"/proc/$pid/maps")"
    [ "$maps" -gt "$maps_peak" ] && maps_peak="$maps"
    sleep 1
  done
  wait "$client_pid" || true
  touch "$tmp/stop"
  [ -n "$other" ] && wait "$other"
  printf '%-6s declared %-7s peak resident %s MiB, address space %s MiB, %s mappings; %s' "$name" "$declared" \
    "$(($(hwm_kib "$pid") / 1024))" "$(($(peak_kib "$pid") / 1024))" "$maps_peak" "$(cat "$tmp/open.out")"
  [ -n "$other" ] && printf '; other client: %s' "$(cat "$tmp/other.out")"
  echo
}
echo "--- open: $open_connections connections x $open_streams streams of one byte, $open_seconds s each"
for declared in 0 2097152; do
  new_port
  open_port="$port"
  cat >"$tmp/open.yaml" <<YAML
server:
  bind: "127.0.0.1:$open_port"
  upstream-url: "http://127.0.0.1:$fake_port/v1"
llm:
  endpoint: "http://127.0.0.1:$fake_port/v1/chat/completions"
logging:
  level: "error"
YAML
  (ulimit -v 4000000 && exec "${server_pin[@]}" "$build/tarnwick" -c "$tmp/open.yaml") >"$tmp/open-proxy.log" 2>&1 &
  open_pid=$!
  pids+=("$open_pid")
  wait_for_port "$open_port"
  sleep 1
  open_run proxy "$open_pid" "$open_port" "$declared"
  kill "$open_pid" 2>/dev/null || true
  wait "$open_pid" 2>/dev/null || true
done
nginx_hold_worker="$nginx_worker"
open_run nginx "$nginx_hold_worker" "$nginx_hold_port" 2097152

hpack_run() {
  local name="$1" pid="$2" target="$3" before after out
  before="$(cpu_ticks "$pid")"
  out="$("${client_pin[@]}" "$build/bench/h2_hostile" hpack "$target" "$hpack_seconds")"
  after="$(cpu_ticks "$pid")"
  local mb
  mb="$(awk '{ print $4 }' <<<"$out")"
  awk -v n="$name" -v t="$((after - before))" -v hz="$ticks" -v mb="$mb" -v out="$out" \
    'BEGIN { printf "%-6s %s; %.2f CPU s, %.4f CPU s per MB\n", n, out, t / hz, (mb > 0 ? t / hz / mb : 0) }'
}
# --- hpack ---------------------------------------------------------------------
echo "--- hpack: reconnecting clients of reference blocks, $hpack_seconds s each"
hpack_run proxy "$proxy_pid" "$proxy_port"
hpack_run nginx "$nginx_worker" "$nginx_port"
