#!/usr/bin/env bash
# Fails when a folder under src/ includes a folder that is not to its right in
# the dependency order below (a folder may always include itself). Folders of
# one rank may not include each other. A folder missing from the order fails
# too, so that a new folder gets its place here first.
set -euo pipefail
cd "$(dirname "$0")/.."

ranks=(
  "cli"
  "server"
  "pipeline"
  "intent"
  "llm"
  "api_types"
  "error"
  "config"
  "http"
  "runtime json yaml log"
  "text"
)

declare -A rank_of
for i in "${!ranks[@]}"; do
  for folder in ${ranks[$i]}; do rank_of[$folder]=$i; done
done

status=0
for dir in src/*/; do
  folder=$(basename "$dir")
  if [[ -z ${rank_of[$folder]+set} ]]; then
    echo "src/$folder/: not in the dependency order of scripts/check_includes.sh" >&2
    status=1
    continue
  fi
  # file:line:folder for every quoted include of the form "folder/..."
  while IFS=: read -r file line target; do
    [[ $target == "$folder" || -z ${rank_of[$target]+set} ]] && continue
    if (( rank_of[$target] <= rank_of[$folder] )); then
      echo "$file:$line: $folder includes $target, which is not to its right" >&2
      status=1
    fi
  done < <(grep -rnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_0-9]+/' "$dir" \
             | sed -E 's/^([^:]+):([0-9]+):.*"([a-z_0-9]+)\/$/\1:\2:\3/')
done

if (( status == 0 )); then echo "includes follow the dependency order"; fi
exit "$status"
