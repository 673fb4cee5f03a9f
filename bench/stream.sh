#!/usr/bin/env bash
# Streaming load run on 127.0.0.1 against a Release build of the proxy: a
# fake chat upstream (bench/sse_upstream) streams EVENTS chat chunks of about
# 250 bytes per answer, then a usage event and "data: [DONE]"; the load
# client (bench/sse_load) runs streaming POST /v1/chat/completions over fresh
# HTTP/1.1 connections:
#
#   direct    to the fake upstream,
#   nginx     through nginx proxy_pass (unbuffered, upstream keep-alive),
#   tarnwick  through the proxy (remote path, model "gpt-x"),
#
# at each of CONNECTIONS concurrent streams, and prints time to first body
# byte and to last byte (p50/p99, from the start of the connect), streams/s
# and events/s ("data: " lines, usage and [DONE] included), with the time each
# proxy adds over the direct run. Then RSS_CONNECTIONS concurrent streams
# through each proxy for the peak resident memory (VmHWM, reset just before):
# nginx's workers summed, and the proxy.
#
#   bench/stream.sh
#   DURATION=5 CONNECTIONS="1 64 256" bench/stream.sh
#   EVENTS=1000 RSS_CONNECTIONS=2000 bench/stream.sh
#
# With at least four processors, the proxies get the first half, the fake
# upstream and the load client a share each of the rest. Installs nginx with
# apt-get when it is missing. Run by hand; CI never runs it.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
duration="${DURATION:-10}"
warmup="${WARMUP:-1}"
events="${EVENTS:-200}"
read -r -a connections <<<"${CONNECTIONS:-1 64}"
rss_connections="${RSS_CONNECTIONS:-1000}"
rss_duration="${RSS_DURATION:-10}"
build="${BUILD_DIR:-$root/build-load}"

# shellcheck source=bench/common.sh
source "$root/bench/common.sh"

# --- tools -------------------------------------------------------------------
need_nginx
build_release tarnwick sse_upstream sse_load

# Client, proxy and its upstream side each hold one descriptor per stream.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# --- processors ----------------------------------------------------------------
cpus="$(nproc)"
proxy_pin=()
upstream_pin=()
client_pin=()
proxy_cpus="$cpus"
upstream_cpus="$cpus"
client_cpus="$cpus"
if [ "$cpus" -ge 4 ] && command -v taskset >/dev/null; then
  proxy_cpus=$((cpus / 2))
  upstream_cpus=$(((cpus - proxy_cpus) / 2))
  client_cpus=$((cpus - proxy_cpus - upstream_cpus))
  proxy_pin=(taskset -c "0-$((proxy_cpus - 1))")
  upstream_pin=(taskset -c "$proxy_cpus-$((proxy_cpus + upstream_cpus - 1))")
  client_pin=(taskset -c "$((proxy_cpus + upstream_cpus))-$((cpus - 1))")
fi

# --- ports -------------------------------------------------------------------
new_port; upstream_port=$port
new_port; nginx_port=$port
new_port; proxy_port=$port

# --- the fake upstream ---------------------------------------------------------
"${upstream_pin[@]}" "$build/bench/sse_upstream" "$upstream_port" "$events" "$upstream_cpus" >"$tmp/upstream.log" 2>&1 &
upstream_pid=$!
pids+=("$upstream_pid")

# --- nginx proxy_pass ------------------------------------------------------------
mkdir -p "$tmp/nginx-temp"
cat >"$tmp/nginx.conf" <<CONF
$(nginx_conf_head "$proxy_cpus" 16384)
  upstream sse_fake {
    server 127.0.0.1:$upstream_port;
    keepalive 64;
    keepalive_requests 100000000;
  }
  server {
    # The default backlog (511) would drop connects of the large run.
    listen 127.0.0.1:$nginx_port backlog=4096;
    location / {
      proxy_pass http://sse_fake;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
CONF
"${proxy_pin[@]}" "$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")

# --- the proxy -------------------------------------------------------------------
cat >"$tmp/tarnwick.yaml" <<YAML
server:
  bind: "127.0.0.1:$proxy_port"
  upstream-url: "http://127.0.0.1:$upstream_port/v1"
llm:
  endpoint: "http://127.0.0.1:$upstream_port/v1/chat/completions"
routing:
  fast-local-intents: []
logging:
  level: "warn"
YAML
start_proxy "${proxy_pin[@]}"

for p in "$upstream_port" "$nginx_port" "$proxy_port"; do wait_for_port "$p"; done
# Other work on the machine skews the figures; shown with them.
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"

# --- load ----------------------------------------------------------------------
declare -A target_port=([direct]="$upstream_port" [nginx]="$nginx_port" [tarnwick]="$proxy_port")
declare -A target_label=([direct]="fake upstream, direct" [nginx]="nginx proxy_pass" [tarnwick]="tarnwick")
targets=(direct nginx tarnwick)
failed=0

threads_for() { local c=$1; [ "$c" -lt "$client_cpus" ] && echo "$c" || echo "$client_cpus"; }

# Runs the load client; its "result:" line ends up in $result, the rest on stderr.
result=""
load() {  # target connections extra-args...
  local t=$1 c=$2 out
  shift 2
  out="$("${client_pin[@]}" "$build/bench/sse_load" -c "$c" -t "$(threads_for "$c")" -e "$events" "$@" "${target_port[$t]}")" || true
  result="$(grep '^result:' <<<"$out" || true)"
  if [ -z "$result" ] || [ "$(field failures)" != 0 ]; then
    failed=1
    echo "stream: ${target_label[$t]}, $c streams: failures" >&2
    echo "$out" >&2
  fi
}
field() { tr ' ' '\n' <<<"$result" | awk -F= -v k="$1" '$1 == k { print $2 }'; }

# One stream per target first: a wrong setup stops here.
for t in "${targets[@]}"; do
  load "$t" 1 -n 1
  if [ "$failed" != 0 ]; then
    tail -c 2000 "$tmp/proxy.log" "$tmp/nginx-error.log" "$tmp/upstream.log" >&2 || true
    exit 1
  fi
done

rows=()
declare -A base_ttfb50 base_ttfb99 base_ttlb50 base_ttlb99
added() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.3f", a - b }'; }
for c in "${connections[@]}"; do
  for t in "${targets[@]}"; do
    echo "load: $c concurrent streams, $t" >&2
    load "$t" "$c" -d "$duration" -w "$warmup"
    f50="$(field ttfb_p50_ms)"; f99="$(field ttfb_p99_ms)"; l50="$(field ttlb_p50_ms)"; l99="$(field ttlb_p99_ms)"
    a50="—"; a99="—"; b50="—"; b99="—"
    if [ "$t" = direct ]; then
      base_ttfb50[$c]="$f50"; base_ttfb99[$c]="$f99"; base_ttlb50[$c]="$l50"; base_ttlb99[$c]="$l99"
    else
      a50="$(added "$f50" "${base_ttfb50[$c]}")"; a99="$(added "$f99" "${base_ttfb99[$c]}")"
      b50="$(added "$l50" "${base_ttlb50[$c]}")"; b99="$(added "$l99" "${base_ttlb99[$c]}")"
    fi
    rows+=("| ${target_label[$t]} | $c | $(field streams_per_s) | $(field events_per_s) | $f50 | $f99 | $a50 | $a99 | $l50 | $l99 | $b50 | $b99 | $(field failures) |")
  done
done

# --- peak resident memory --------------------------------------------------------
nginx_workers() { ps --ppid "$nginx_pid" -o pid= | tr -d ' '; }
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
# Writing 5 to clear_refs resets VmHWM to the current VmRSS.
reset_peak() { for pid in "$@"; do echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || echo "could not reset the peak of $pid" >&2; done; }
sum_kib() {  # field pids...
  local k=$1 total=0 pid
  shift
  for pid in "$@"; do total=$((total + $(status_kib "$pid" "$k"))); done
  echo "$total"
}

rss_rows=()
for t in nginx tarnwick; do
  if [ "$t" = nginx ]; then mapfile -t watched < <(nginx_workers); else watched=("$proxy_pid"); fi
  before="$(sum_kib VmRSS "${watched[@]}")"
  reset_peak "${watched[@]}"
  echo "load: $rss_connections concurrent streams, $t, for the peak memory" >&2
  load "$t" "$rss_connections" -d "$rss_duration"
  peak="$(sum_kib VmHWM "${watched[@]}")"
  after="$(sum_kib VmRSS "${watched[@]}")"
  rss_rows+=("| ${target_label[$t]} | ${#watched[@]} | $((before / 1024)) | $((peak / 1024)) | $((after / 1024)) | $(field streams_per_s) | $(field ttfb_p50_ms) | $(field ttfb_p99_ms) | $(field ttlb_p50_ms) | $(field ttlb_p99_ms) | $(field failures) |")
done

echo
echo "$(date -u +%Y-%m-%dT%H:%MZ), $cpus processors (proxies on $proxy_cpus, fake upstream on $upstream_cpus, load client on $client_cpus), $events events of ~250 bytes per stream, ${duration} s per point after ${warmup} s of warm-up; load average $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after"
echo
echo "Streaming POST /v1/chat/completions, one fresh HTTP/1.1 connection per stream; times in ms from the start of the connect; \"added\" is over the direct run at the same concurrency."
echo
echo "| target | streams | streams/s | events/s | TTFB p50 | TTFB p99 | TTFB p50 added | TTFB p99 added | TTLB p50 | TTLB p99 | TTLB p50 added | TTLB p99 added | failures |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${rows[@]}"
echo
echo "$rss_connections concurrent streams for ${rss_duration} s; resident memory in MiB (nginx: its workers summed), peak is VmHWM over the run."
echo
echo "| target | processes | RSS before | peak RSS | RSS after | streams/s | TTFB p50 | TTFB p99 | TTLB p50 | TTLB p99 | failures |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${rss_rows[@]}"
echo
kill -0 "$proxy_pid" 2>/dev/null || echo "tarnwick exited during the run: $(tail -c 500 "$tmp/proxy.log")"
[ -s "$tmp/proxy.log" ] && { echo "tarnwick log (last lines):"; tail -n 5 "$tmp/proxy.log"; }
[ "$failed" = 0 ] || { echo "stream: some runs had failures (see above)" >&2; exit 1; }
