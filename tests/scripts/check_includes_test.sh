#!/usr/bin/env bash
# Runs scripts/check_includes.sh on small trees of src/ folders: every bad
# spelling of an include must be named, every good one must pass.
set -uo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check_includes.sh"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A fresh tree with the headers the includes below name.
make_tree() {
  root="$scratch/tree"
  rm -rf "$root"
  mkdir -p "$root/scripts" "$root/src/json/detail" "$root/src/server" "$root/src/text" "$root/src/yaml" \
    "$root/src/runtime" "$root/src/http" "$root/src/cli"
  cp "$script" "$root/scripts/"
  touch "$root/src/server/chat.hpp" "$root/src/text/ascii.hpp" "$root/src/json/reader.hpp" \
    "$root/src/yaml/document.hpp" "$root/src/runtime/workers.hpp" "$root/src/http/client.hpp"
}

# Writes case n as a file of its own beside the path it names, with the
# include on line 3; prints the file's path in `written`.
write_case() {
  local n=$1 file=${2%%|*} text=${2#*|}
  written="${file%/*}/case${n}_${file##*/}"
  mkdir -p "$root/${written%/*}"
  printf '// a file\n#pragma once\n%s\n' "$text" >"$root/$written"
}

check() { bash "$root/scripts/check_includes.sh" >"$scratch/out" 2>&1; }

bad=(
  'src/json/value.hpp|#include "server/chat.hpp"'
  'src/json/value.hpp|#include <server/chat.hpp>'
  'src/json/value.hpp|#include "../server/chat.hpp"'
  'src/json/value.hpp|#include "./../server/chat.hpp"'
  'src/json/value.hpp|#include "../json/../server/chat.hpp"'
  'src/json/value.hpp|#include "json/../server/chat.hpp"'
  'src/json/value.hpp|#include <json/../server/chat.hpp>'
  'src/json/value.hpp|#include ".//..//server/./chat.hpp"'
  'src/json/value.hpp|  #  include   <server/chat.hpp>'
  'src/json/value.hpp|#include"server/chat.hpp"'
  'src/json/value.hpp|#include "server/missing.hpp"'
  'src/json/value.hpp|#include "../server/missing.hpp"'
  'src/json/detail/deep.hpp|#include "../../server/chat.hpp"'
  'src/json/detail/deep.hpp|#include <server/chat.hpp>'
  'src/json/value.hpp|#include "yaml/document.hpp"'
  'src/json/value.hpp|#include "../runtime/workers.hpp"'
  'src/runtime/pool.hpp|#include <http/client.hpp>'
  'src/text/utf8.hpp|#include "../json/reader.hpp"'
)

good=(
  'src/json/value.hpp|#include "text/ascii.hpp"'
  'src/json/value.hpp|#include <text/ascii.hpp>'
  'src/json/value.hpp|#include "../text/ascii.hpp"'
  'src/json/value.hpp|#include "reader.hpp"'
  'src/json/value.hpp|#include "./reader.hpp"'
  'src/json/value.hpp|#include "../json/reader.hpp"'
  'src/json/value.hpp|#include "json/reader.hpp"'
  'src/json/detail/deep.hpp|#include "../reader.hpp"'
  'src/json/detail/deep.hpp|#include "../../text/ascii.hpp"'
  'src/json/value.hpp|#include <boost/asio.hpp>'
  'src/json/value.hpp|#include <nghttp2/nghttp2.h>'
  'src/json/value.hpp|#include <fmt/format.h>'
  'src/json/value.hpp|#include <curl/curl.h>'
  'src/json/value.hpp|#include <yaml.h>'
  'src/json/value.hpp|#include <server/not-in-src.h>'
  'src/json/value.hpp|// #include "server/chat.hpp"'
  'src/server/forward.cpp|#include "json/reader.hpp"'
  'src/cli/args.cpp|#include <server/chat.hpp>'
  'src/http/client.cpp|#include "../runtime/workers.hpp"'
)

failures=0

# All bad includes in one tree: the check fails and names each one's line.
make_tree
for i in "${!bad[@]}"; do
  write_case "$i" "${bad[$i]}"
  files[$i]=$written
done
if check; then
  echo "a tree of bad includes passed" >&2
  failures=$((failures + 1))
fi
for i in "${!bad[@]}"; do
  if ! grep -q "^${files[$i]}:3: " "$scratch/out"; then
    echo "not caught: ${bad[$i]}" >&2
    failures=$((failures + 1))
  fi
done

# A folder missing from the order fails on its own.
make_tree
mkdir -p "$root/src/extra"
if check || ! grep -q '^src/extra/: not in the dependency order' "$scratch/out"; then
  echo "a folder missing from the order was not refused: $(cat "$scratch/out")" >&2
  failures=$((failures + 1))
fi

# All good includes in one tree: the check passes.
make_tree
for i in "${!good[@]}"; do write_case "$i" "${good[$i]}"; done
if ! check; then
  echo "good includes refused: $(cat "$scratch/out")" >&2
  failures=$((failures + 1))
fi

total=$((${#bad[@]} + ${#good[@]} + 1))
if ((failures > 0)); then
  echo "$failures of $total include cases went wrong" >&2
  exit 1
fi
echo "all $total include cases right"
