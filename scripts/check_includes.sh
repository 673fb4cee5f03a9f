#!/usr/bin/env bash
# Fails when a folder under src/ includes a folder that is not to its right in
# the dependency order below (a folder may always include itself). Folders of
# one rank may not include each other. A folder missing from the order fails
# too, so that a new folder gets its place here first.
#
# Every library exports the whole of src/ as its include folder, so an include
# is resolved as the compiler does: "x" beside the including file first, then
# under src/; <x> under src/ only (what is not there is a system header).
# "../", "./" and "a/../b" are followed, so no spelling reaches past the check.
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

# The path with "." and "a/.." taken out, by the text alone; prints it to `normal`.
normalize() {
  local -a parts=() out=()
  local part
  IFS=/ read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    case $part in
      "" | .) ;;
      ..) if ((${#out[@]} > 0)) && [[ ${out[-1]} != .. ]]; then unset 'out[-1]'; else out+=(..); fi ;;
      *) out+=("$part") ;;
    esac
  done
  local IFS=/
  normal="${out[*]}"
}

# The src/ folder that an include of `name` from `file` reaches, in `target`;
# empty when it reaches none.
resolve() {
  local file=$1 quote=$2 name=$3 candidate
  local -a candidates=("src/$name")
  [[ $quote == '"' ]] && candidates=("${file%/*}/$name" "src/$name")
  target=""
  for candidate in "${candidates[@]}"; do
    normalize "$candidate"
    if [[ -e $normal ]]; then
      [[ $normal =~ ^src/([^/]+)/ ]] && target=${BASH_REMATCH[1]}
      return
    fi
  done
  # Nothing there: an angled include is a system header; a quoted one is taken
  # by its spelling, under src/ before beside the file, so a missing file
  # still counts against the folder it names.
  [[ $quote == '"' ]] || return 0
  local i
  for ((i = ${#candidates[@]} - 1; i >= 0; i--)); do
    normalize "${candidates[$i]}"
    if [[ $normal =~ ^src/([^/]+)/ ]]; then
      target=${BASH_REMATCH[1]}
      return 0
    fi
  done
}

include_line='^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^">]+)[">]'

status=0
for dir in src/*/; do
  folder=$(basename "$dir")
  if [[ -z ${rank_of[$folder]+set} ]]; then
    echo "src/$folder/: not in the dependency order of scripts/check_includes.sh" >&2
    status=1
    continue
  fi
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    text=${rest#*:}
    [[ $text =~ $include_line ]] || continue
    resolve "$file" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    [[ -z $target || $target == "$folder" || -z ${rank_of[$target]+set} ]] && continue
    if ((rank_of[$target] <= rank_of[$folder])); then
      echo "$file:$line: $folder includes $target, which is not to its right" >&2
      status=1
    fi
  done < <(grep -rnE "$include_line" "${dir%/}" || true)
done

if ((status == 0)); then echo "includes follow the dependency order"; fi
exit "$status"
