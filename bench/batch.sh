#!/usr/bin/env bash
# A batch of many files on one thread and on every core: one rwc process over
# every image of both corpora (as .ppm/.pgm), against the peers coding the
# same files with their thread options, all in one run (the machine is
# shared: compare the speed-ups, not the seconds). Each figure is the mean of
# RUNS runs of hyperfine (default 10, after 2 warm-ups). rwc is measured
# twice: into an empty folder (fresh outputs) and over the outputs of the run
# before (every output replaces an older one, as when a folder is coded
# again); the peers write into an empty folder.
#   bench/batch.sh [LEVEL] [BUILD_DIR]   (defaults: level 0, build)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
level="${1:-0}"
build="$(cd "${2:-$here/build}" && pwd)"
runs="${RUNS:-10}"
cores="$(nproc)"
command -v hyperfine >/dev/null || { echo "bench/batch.sh needs hyperfine" >&2; exit 1; }
inputs=()
for dir in "$here/../shared/corpus" "$here/../shared/corpus-extra"; do
  for f in "$dir"/*.ppm "$dir"/*.pgm; do [ -f "$f" ] && inputs+=("$f"); done
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
out="$work/out"
mkdir -p "$out"
# The peers' loops, as scripts hyperfine runs without a shell of its own.
cat >"$work/cwebp.sh" <<EOF
for f in "\$@"; do cwebp -lossless -z 0 \$CWEBP_MT "\$f" -o "$out/\$(basename "\$f").webp" >/dev/null 2>&1 || true; done
EOF
cat >"$work/cjxl.sh" <<EOF
for f in "\$@"; do cjxl -d 0 -e 3 --num_threads=\$CJXL_THREADS "\$f" "$out/\$(basename "\$f").jxl" >/dev/null 2>&1 || true; done
EOF
empty="rm -rf $out && mkdir -p $out"
# Mean seconds of a command: mean NAME PREPARE COMMAND...
mean() {
  local csv="$work/$1.csv" prepare="$2"
  shift 2
  local args=(-N -w 2 -r "$runs" --export-csv "$csv" --style none)
  [ -n "$prepare" ] && args+=(--prepare "bash -c '$prepare'")
  hyperfine "${args[@]}" "$*" >/dev/null 2>&1 || { echo nan; return; }
  awk -F, 'NR == 2 { print $2 }' "$csv"
}
row() {
  awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%-34s %9.1f ms %9.1f ms %8.2f\n", n, 1000 * a, 1000 * b, a / b }'
}
printf '%-34s %12s %12s %8s\n' contender "1 thread" "$cores threads" speed-up
rwc="$build/app/rwc /q=$level /s -o $out ${inputs[*]}"
row "rwc level $level, fresh outputs" "$(mean r1 "$empty" "$rwc /t=1")" "$(mean rn "$empty" "$rwc /t=0")"
"$build/app/rwc" "/q=$level" /s -o "$out" "${inputs[@]}" >/dev/null 2>&1 || true
row "rwc level $level, replacing outputs" "$(mean s1 "" "$rwc /t=1")" "$(mean sn "" "$rwc /t=0")"
row "cwebp -lossless -z 0 (-mt)" "$(CWEBP_MT= mean w1 "$empty" bash "$work/cwebp.sh" "${inputs[@]}")" \
  "$(CWEBP_MT=-mt mean wn "$empty" bash "$work/cwebp.sh" "${inputs[@]}")"
row "cjxl -d 0 -e 3 (--num_threads)" "$(CJXL_THREADS=1 mean j1 "$empty" bash "$work/cjxl.sh" "${inputs[@]}")" \
  "$(CJXL_THREADS="$cores" mean jn "$empty" bash "$work/cjxl.sh" "${inputs[@]}")"
echo "(${#inputs[@]} files of both corpora, mean of $runs runs each, one run of the script)"
