#!/usr/bin/env bash
# Soak run on 127.0.0.1 against a Release build of the proxy: bench/soak_client
# sends mixed chat traffic (bypass, local, fast-routed, pipeline, streams,
# rejections, clients that go away mid-answer) on CONNECTIONS connections,
# half HTTP/1.1 and half HTTP/2, for SOAK_SECONDS. It checks every answer,
# prints the proxy's VmRSS and open fds every 30 s, and compares "/stats"
# with what it sent.
#
# The upstream is nginx: whole answers are its fixed completion, streams
# (told apart by the authorization the client sends and the proxy passes on)
# go to bench/sse_upstream. The local LLM server is the same fixed completion.
#
#   bench/soak.sh                      # 600 s
#   SOAK_SECONDS=120 bench/soak.sh
#
# Installs nginx with apt-get when it is missing. Run by hand; CI never runs it.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${SOAK_SECONDS:-600}"
connections="${CONNECTIONS:-64}"
events="${EVENTS:-20}"
build="${BUILD_DIR:-$root/build-soak}"

# shellcheck source=bench/common.sh
source "$root/bench/common.sh"

need_nginx
build_release tarnwick sse_upstream soak_client

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

new_port; proxy_port=$port
new_port; fake_port=$port  # nginx: the upstream and the local LLM server
new_port; sse_port=$port   # bench/sse_upstream behind it
local_model="qwen2-vl-7b-instruct-q4_k_m"

printf '%s' '{"id":"chatcmpl-soak","object":"chat.completion","created":1700000000,"model":"gpt-4o-mini","choices":[{"index":0,"message":{"role":"assistant","content":"a fixed answer"},"finish_reason":"stop"}],"usage":{"prompt_tokens":250,"completion_tokens":200,"total_tokens":450}}' >"$tmp/answer.json"

mkdir -p "$tmp/nginx-temp"
cat >"$tmp/nginx.conf" <<CONF
$(nginx_conf_head 2)
  upstream sse { server 127.0.0.1:$sse_port; keepalive 64; }
  server {
    listen 127.0.0.1:$fake_port;
    client_max_body_size 1m;
    client_body_buffer_size 1m;
    location = /v1/chat/completions {
      if (\$http_authorization = "Bearer stream") { rewrite ^ /stream last; }
      default_type application/json;
      return 200 '$(cat "$tmp/answer.json")';
    }
    location = /stream {
      internal;
      proxy_pass http://sse/v1/chat/completions;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
CONF

"$build/bench/sse_upstream" "$sse_port" "$events" 2 >"$tmp/sse.log" 2>&1 &
pids+=($!)
"$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" &
pids+=($!)
wait_for_port "$sse_port"
wait_for_port "$fake_port"

cat >"$tmp/tarnwick.yaml" <<YAML
server:
  bind: "127.0.0.1:$proxy_port"
  upstream-url: "http://127.0.0.1:$fake_port/v1"
llm:
  endpoint: "http://127.0.0.1:$fake_port/v1/chat/completions"
  model: "$local_model"
logging:
  level: "warn"
YAML
start_proxy
wait_for_port "$proxy_port"

echo "soak: $seconds s, $connections connections, proxy pid $proxy_pid on port $proxy_port" >&2
status=0
"$build/bench/soak_client" "$proxy_port" "$proxy_pid" "$seconds" "$connections" "$local_model" "$tmp/answer.json" ||
  status=$?
kill -0 "$proxy_pid" 2>/dev/null || { echo "tarnwick exited during the run: $(tail -c 500 "$tmp/proxy.log")"; status=1; }
echo "proxy log records at warn and above: $(wc -l <"$tmp/proxy.log")"
tail -n 5 "$tmp/proxy.log"
exit "$status"
