#!/usr/bin/env bash
# Size and speed of rwc's q levels beside the peers, over a folder of images
# (not a test):
#   bench/levels.sh FOLDER [REPEATS]
# Every contender codes every image of the folder (NAME.rw for rwc, NAME.png
# for the peers), one process per image, pinned to one processor. The
# contenders take turns within every repeat, so that a machine whose speed
# drifts treats them alike; the best repeat of each counts. Prints total
# bytes, bits per pixel and megapixels per second (wall time of the processes,
# process start and file reading included, as for the peers). Each rwc level
# is also decoded by unrwc and compared once.
# RWC_BUILD_DIR selects the build (default: build); RWC_LEVELS the q levels
# (default 0 to 9); RWC_PEERS the peers (default: cwebp-z0 cwebp-z9 cjxl-e1
# cjxl-e3, those installed); RWC_CPU the processor (default 1).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
folder="$(cd "${1:?usage: bench/levels.sh FOLDER [REPEATS]}" && pwd)"
repeats="${2:-3}"
build="$(cd "${RWC_BUILD_DIR:-$here/build}" && pwd)"
levels="${RWC_LEVELS:-0 1 2 3 4 5 6 7 8 9}"
cpu="${RWC_CPU:-1}"
rwc="$build/app/rwc"
unrwc="$build/app/unrwc"
[ -x "$rwc" ] && [ -x "$unrwc" ] || { echo "build first: rwc and unrwc not found in $build/app" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
shopt -s nullglob
stems=()
pixels=0
for f in "$folder"/*.rw; do
  stem="$(basename "${f%.rw}")"
  stems+=("$stem")
  cp "$f" "$work/$stem.rw"
  w=$(od -An -t d4 -j 8 -N 4 "$f" | tr -d ' ')
  h=$(od -An -t d4 -j 12 -N 4 "$f" | tr -d ' ')
  pixels=$((pixels + w * h))
done
[ "${#stems[@]}" -gt 0 ] || { echo "no .rw images in $folder" >&2; exit 1; }

contenders=()
for q in $levels; do contenders+=("rwc-q$q"); done
for p in ${RWC_PEERS-cwebp-z0 cwebp-z9 cjxl-e1 cjxl-e3}; do
  command -v "${p%-*}" >/dev/null && contenders+=("$p")
done

# Codes every image once with contender c; prints the total output bytes.
# Runs in a subshell of its own (command substitution), in the work folder.
code_all() {
  local c="$1" total=0 stem out
  cd "$work"
  for stem in "${stems[@]}"; do
    case "$c" in
      rwc-q*) taskset -c "$cpu" "$rwc" /s "/q=${c#rwc-q}" "$stem.rw" >/dev/null 2>&1; out="$work/$stem.rwc" ;;
      cwebp-z*) taskset -c "$cpu" cwebp -quiet -lossless -z "${c#cwebp-z}" "$folder/$stem.png" -o "$work/p.webp" >/dev/null 2>&1; out="$work/p.webp" ;;
      cjxl-e*) taskset -c "$cpu" cjxl -d 0 -e "${c#cjxl-e}" --num_threads=0 "$folder/$stem.png" "$work/p.jxl" >/dev/null 2>&1; out="$work/p.jxl" ;;
    esac
    total=$((total + $(stat -c %s "$out")))
  done
  echo "$total"
}

declare -A bytes best
for ((r = 0; r < repeats; ++r)); do
  for c in "${contenders[@]}"; do
    t0=$(date +%s%N)
    b=$(code_all "$c")
    t1=$(date +%s%N)
    bytes[$c]=$b
    ns=$((t1 - t0))
    if [ -z "${best[$c]:-}" ] || [ "$ns" -lt "${best[$c]}" ]; then best[$c]=$ns; fi
  done
done

# Every level decodes back to the pixels.
for q in $levels; do
  for stem in "${stems[@]}"; do
    (cd "$work" && "$rwc" /s "/q=$q" "$stem.rw" >/dev/null 2>&1)
    "$unrwc" -f -o "$work/back.rw" "$work/$stem.rwc" 2>/dev/null || { echo "q$q: $stem does not decode"; continue; }
    n=$(( $(stat -c %s "$work/$stem.rw") - 22 - $(od -An -t u1 -j 21 -N 1 "$work/$stem.rw" | tr -d ' ') ))
    cmp -s <(tail -c "$n" "$work/$stem.rw") <(tail -c "$n" "$work/back.rw") || echo "q$q: $stem does not round-trip"
  done
done

printf '%-10s %10s %7s %7s\n' coder bytes bpp "MP/s"
for c in "${contenders[@]}"; do
  awk -v c="$c" -v b="${bytes[$c]}" -v p="$pixels" -v ns="${best[$c]}" \
    'BEGIN { printf "%-10s %10d %7.3f %7.2f\n", c, b, b * 8 / p, p / (ns / 1e3) }'
done
echo "($pixels pixels, ${#stems[@]} images, best of $repeats, processor $cpu)"
