#!/usr/bin/env bash
# Lists the includes that run against the layer orders of docs/ARCHITECTURE.md and counts them:
# a file of a folder may include its own folder and the folders below it, never a folder above
# it or beside it on the same layer. Files directly under src/ (main.cpp and its composition) sit
# above every folder; the database never includes the application.
#
#   scripts/upward-includes.sh          both trees
#   scripts/upward-includes.sh src      one tree (src or ymradb)
#
# It only reports: the exit status is 0 whatever the count.
set -euo pipefail
cd "$(dirname "$0")/.."

# Top layer first; folders on one line share a layer.
SRC_LAYERS=(
  "api"
  "sessions shell"
  "plugin_host server"
  "update"
  "app"
  "delivery"
  "processes"
  "state imaging platform security json concurrency embedded"
)
YMRADB_LAYERS=(
  "parsers plugins"
  "index email"
  "tree"
  "storage"
  "util"
)

count_tree() {
  local tree=$1
  shift
  local layers=("$@")
  local spec="" level=${#layers[@]}
  for line in "${layers[@]}"; do
    for folder in $line; do spec+="$folder=$level "; done
    level=$((level - 1))
  done
  grep -rnE --include='*.h' --include='*.cpp' --include='*.hpp' --include='*.c' \
      '^[[:space:]]*#[[:space:]]*include[[:space:]]+"(src|ymradb)/' "$tree" |
    awk -v tree="$tree" -v spec="$spec" '
      BEGIN {
        n = split(spec, pairs, " ")
        for (i = 1; i <= n; i++) { split(pairs[i], kv, "="); level[kv[1]] = kv[2] }
        top = 1000
        count = 0
      }
      {
        file = $0; sub(/:.*/, "", file)
        target = $0; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
        split(file, fp, "/")
        from = (fp[3] == "" ? "" : fp[2])            # src/main.cpp: no folder
        split(target, tp, "/")
        if (tp[1] != tree) {                         # the other tree
          if (tree == "ymradb") { print; count++ }   # the database never includes the application
          next
        }
        to = (tp[3] == "" ? "" : tp[2])
        if (to == from) next
        lf = (from == "" ? top : level[from])
        lt = (to == "" ? top : level[to])
        if (from != "" && !(from in level)) { print "unplaced folder: " tree "/" from > "/dev/stderr"; next }
        if (to != "" && !(to in level)) { print "unplaced folder: " tree "/" to > "/dev/stderr"; next }
        if (lt >= lf) { print; count++ }
      }
      END { printf "%s: %d upward include(s)\n", tree, count }'
}

trees=("${@:-src ymradb}")
for t in ${trees[@]}; do
  case $t in
    src) count_tree src "${SRC_LAYERS[@]}" ;;
    ymradb) count_tree ymradb "${YMRADB_LAYERS[@]}" ;;
    *) echo "unknown tree: $t (src or ymradb)" >&2 ;;
  esac
done
exit 0
