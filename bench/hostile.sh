#!/usr/bin/env bash
# Hostile HTTP/2 clients against a Release proxy, on 127.0.0.1 only, each run
# bounded in time (bench/h2_hostile does the talking):
#   hold   HOLD_CONNECTIONS (100) connections of HOLD_STREAMS (128) POSTs
#          announcing 2 MiB bodies, each sent all but its last byte at once,
#          then a byte every 10 s, for HOLD_SECONDS (40); prints the proxy's
#          resident memory at the start and its peak.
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

# --- hpack ---------------------------------------------------------------------
new_port
nginx_port="$port"
mkdir -p "$tmp/nginx-temp"
{
  nginx_conf_head 1
  cat <<CONF
  server {
    listen 127.0.0.1:$nginx_port http2;
    location / { return 200 "ok"; }
  }
}
CONF
} >"$tmp/nginx.conf"
"${server_pin[@]}" "$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" &
pids+=($!)
wait_for_port "$nginx_port"
sleep 1
nginx_worker="$(pgrep -P "$(cat "$tmp/nginx.pid")" | head -1)"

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
echo "--- hpack: reconnecting clients of reference blocks, $hpack_seconds s each"
hpack_run proxy "$proxy_pid" "$proxy_port"
hpack_run nginx "$nginx_worker" "$nginx_port"
