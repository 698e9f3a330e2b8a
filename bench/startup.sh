#!/usr/bin/env bash
# Start-up and per-file cost of rwc: every image of both shared corpora coded
# by its own process on one thread, for each build given, interleaved in one
# run (the machine is shared: compare the ratio, not the seconds).
#   bench/startup.sh [LEVEL] BUILD_DIR...   (default level 1, build dir build)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
level="${1:-1}"
shift || true
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("$here/build")
inputs=()
for dir in "$here/../shared/corpus" "$here/../shared/corpus-extra"; do
  for f in "$dir"/*.rw; do [ -f "$f" ] && inputs+=("$f"); done
done
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
rounds="${RWC_BENCH_ROUNDS:-5}"
declare -A total
for b in "${builds[@]}"; do total[$b]=0; done
for ((r = 0; r < rounds; ++r)); do
  for b in "${builds[@]}"; do
    start=$(date +%s%N)
    for f in "${inputs[@]}"; do "$b/app/rwc" "$f" "/q=$level" /t=1 /s -o "$out" >/dev/null 2>&1 || true; done
    total[$b]=$((total[$b] + $(date +%s%N) - start))
  done
done
first="${builds[0]}"
printf '%-40s %10s %8s\n' build "ms/image" ratio
for b in "${builds[@]}"; do
  awk -v b="$b" -v t="${total[$b]}" -v f="${total[$first]}" -v n="$((rounds * ${#inputs[@]}))" \
    'BEGIN { printf "%-40s %10.2f %8.2f\n", b, t / n / 1e6, t / f }'
done
echo "(${#inputs[@]} images, level $level, one thread, $rounds rounds)"
