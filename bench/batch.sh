#!/usr/bin/env bash
# A batch of many files on one thread and on every core: one rwc process over
# every image of both corpora (as .ppm/.pgm), against the peers coding the
# same files with their thread options, all in one run (the machine is
# shared: compare the speed-ups, not the seconds).
#   bench/batch.sh [LEVEL] [BUILD_DIR]   (defaults: level 0, build)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
level="${1:-0}"
build="$(cd "${2:-$here/build}" && pwd)"
cores="$(nproc)"
inputs=()
for dir in "$here/../shared/corpus" "$here/../shared/corpus-extra"; do
  for f in "$dir"/*.ppm "$dir"/*.pgm; do [ -f "$f" ] && inputs+=("$f"); done
done
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
seconds() { local s; s=$(date +%s%N); "$@" >/dev/null 2>&1 || true; echo $(( $(date +%s%N) - s )); }
peer() {  # command prefix... ; runs it on every input, writing into $out
  local ext="$1"; shift
  for f in "${inputs[@]}"; do "$@" "$f" -o "$out/$(basename "$f").$ext" >/dev/null 2>&1 || true; done
}
cjxl1() { for f in "${inputs[@]}"; do cjxl -d 0 -e 3 --num_threads=1 "$f" "$out/x.jxl" >/dev/null 2>&1 || true; done; }
cjxlN() { for f in "${inputs[@]}"; do cjxl -d 0 -e 3 --num_threads="$cores" "$f" "$out/x.jxl" >/dev/null 2>&1 || true; done; }
printf '%-28s %10s %10s %8s\n' contender "1 thread" "$cores thr" speed-up
row() {
  awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%-28s %9.2fs %9.2fs %8.2f\n", n, a / 1e9, b / 1e9, a / b }'
}
a=$(seconds "$build/app/rwc" "/q=$level" /t=1 /s -o "$out" "${inputs[@]}")
b=$(seconds "$build/app/rwc" "/q=$level" /t=0 /s -o "$out" "${inputs[@]}")
row "rwc level $level (one process)" "$a" "$b"
a=$(seconds peer webp cwebp -lossless -z 0)
b=$(seconds peer webp cwebp -lossless -z 0 -mt)
row "cwebp -lossless -z 0 (-mt)" "$a" "$b"
a=$(seconds cjxl1)
b=$(seconds cjxlN)
row "cjxl -d 0 -e 3 (--num_threads)" "$a" "$b"
echo "(${#inputs[@]} files of both corpora, one run)"
