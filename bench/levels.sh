#!/usr/bin/env bash
# Size and speed of rwc's q levels beside the peers, over folders of images
# (not a test):
#   bench/levels.sh FOLDER... [-r REPEATS]
# Every contender codes every image (NAME.rw for rwc, NAME.png for the peers),
# one process per image, pinned to one processor. The contenders take turns
# image by image within every repeat, so that a machine whose speed drifts
# treats them alike; each image's best repeat counts. Prints, for every
# folder, for all folders together and for every group of the folders'
# manifest.csv (column "group"), the bytes, bits per pixel and megapixels per
# second of each contender (wall time of the processes, process start and file
# reading included, as for the peers). Each rwc level is also decoded by unrwc
# and compared once.
# RWC_BUILD_DIR selects the build (default: build); RWC_LEVELS the q levels
# (default 0 to 9); RWC_PEERS the peers (default: cwebp-z0 cwebp-z6 cjxl-e1
# cjxl-e3 cjxl-e7, those installed; all on one thread); RWC_CPU the processor
# (default 1). rwc runs with one worker thread (RWC_THREADS=1), as the
# peers do.
set -euo pipefail
export RWC_THREADS=1

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
folders=()
repeats=3
while [ $# -gt 0 ]; do
  case "$1" in
    -r) repeats="$2"; shift 2 ;;
    *) folders+=("$(cd "$1" && pwd)"); shift ;;
  esac
done
[ "${#folders[@]}" -gt 0 ] || { echo "usage: bench/levels.sh FOLDER... [-r REPEATS]" >&2; exit 1; }
build="$(cd "${RWC_BUILD_DIR:-$here/build}" && pwd)"
levels="${RWC_LEVELS:-0 1 2 3 4 5 6 7 8 9}"
cpu="${RWC_CPU:-1}"
rwc="$build/app/rwc"
unrwc="$build/app/unrwc"
[ -x "$rwc" ] && [ -x "$unrwc" ] || { echo "build first: rwc and unrwc not found in $build/app" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
shopt -s nullglob
# Images as "set/stem" keys; their pixels, group and source folder.
keys=()
declare -A px grp src
for folder in "${folders[@]}"; do
  set_name="$(basename "$folder")"
  mkdir -p "$work/$set_name"
  for f in "$folder"/*.rw; do
    stem="$(basename "${f%.rw}")"
    key="$set_name/$stem"
    keys+=("$key")
    cp "$f" "$work/$key.rw"
    w=$(od -An -t d4 -j 8 -N 4 "$f" | tr -d ' ')
    h=$(od -An -t d4 -j 12 -N 4 "$f" | tr -d ' ')
    px[$key]=$((w * h))
    src[$key]="$folder"
    grp[$key]=other
    if [ -f "$folder/manifest.csv" ]; then
      g=$(awk -F, -v s="$stem" 'NR > 1 && $1 == s { print $2 }' "$folder/manifest.csv")
      [ -n "$g" ] && grp[$key]="$g"
    fi
  done
done
[ "${#keys[@]}" -gt 0 ] || { echo "no .rw images in ${folders[*]}" >&2; exit 1; }

contenders=()
for q in $levels; do contenders+=("rwc-q$q"); done
for p in ${RWC_PEERS-cwebp-z0 cwebp-z6 cjxl-e1 cjxl-e3 cjxl-e7}; do
  command -v "${p%-*}" >/dev/null && contenders+=("$p")
done

# Codes image key with contender c; sets out to the output file.
code_one() {
  local c="$1" key="$2"
  local dir="$work/${key%/*}" stem="${key##*/}"
  case "$c" in
    rwc-q*) (cd "$dir" && taskset -c "$cpu" "$rwc" /s "/q=${c#rwc-q}" "$stem.rw" >/dev/null 2>&1); out="$dir/$stem.rwc" ;;
    cwebp-z*) taskset -c "$cpu" cwebp -quiet -lossless -z "${c#cwebp-z}" "${src[$key]}/$stem.png" -o "$work/p.webp" >/dev/null 2>&1; out="$work/p.webp" ;;
    cjxl-e*) taskset -c "$cpu" cjxl -d 0 -e "${c#cjxl-e}" --num_threads=1 "${src[$key]}/$stem.png" "$work/p.jxl" >/dev/null 2>&1; out="$work/p.jxl" ;;
  esac
}


declare -A bytes best
for ((r = 0; r < repeats; ++r)); do
  for key in "${keys[@]}"; do
    for c in "${contenders[@]}"; do
      t0="${EPOCHREALTIME/[.,]/}"
      code_one "$c" "$key"
      t1="${EPOCHREALTIME/[.,]/}"
      bytes[$c,$key]=$(stat -c %s "$out")
      us=$((t1 - t0))
      if [ -z "${best[$c,$key]:-}" ] || [ "$us" -lt "${best[$c,$key]}" ]; then best[$c,$key]=$us; fi
    done
  done
done

# Every level decodes back to the pixels.
for q in $levels; do
  for key in "${keys[@]}"; do
    dir="$work/${key%/*}"
    stem="${key##*/}"
    (cd "$dir" && "$rwc" /s "/q=$q" "$stem.rw" >/dev/null 2>&1)
    "$unrwc" -f -o "$work/back.rw" "$dir/$stem.rwc" 2>/dev/null || { echo "q$q: $key does not decode"; continue; }
    n=$(( $(stat -c %s "$dir/$stem.rw") - 22 - $(od -An -t u1 -j 21 -N 1 "$dir/$stem.rw" | tr -d ' ') ))
    cmp -s <(tail -c "$n" "$dir/$stem.rw") <(tail -c "$n" "$work/back.rw") || echo "q$q: $key does not round-trip"
  done
done

# One line per contender, image and figures; then the sums per selection.
for c in "${contenders[@]}"; do
  for key in "${keys[@]}"; do
    echo "$c ${key%/*} ${grp[$key]} ${px[$key]} ${bytes[$c,$key]} ${best[$c,$key]}"
  done
done | awk -v order="${contenders[*]}" '
  { sel[$2] = 1; sel[$3] = 1; sel["all"] = 1
    for (s in pick) delete pick[s]
    pick[$2] = 1; pick[$3] = 1; pick["all"] = 1
    for (s in pick) { P[s, $1] += $4; B[s, $1] += $5; T[s, $1] += $6; N[s, $1]++ } }
  END {
    nc = split(order, cs, " ")
    ns = 0
    for (s in sel) if (s != "all") list[++ns] = s
    for (i = 1; i <= ns; ++i) for (j = i + 1; j <= ns; ++j) if (list[j] < list[i]) { t = list[i]; list[i] = list[j]; list[j] = t }
    list[++ns] = "all"
    for (i = 1; i <= ns; ++i) {
      s = list[i]
      printf "\n%s (%d images, %d pixels)\n", s, N[s, cs[1]], P[s, cs[1]]
      printf "%-10s %10s %7s %7s\n", "coder", "bytes", "bpp", "MP/s"
      for (k = 1; k <= nc; ++k) {
        c = cs[k]
        printf "%-10s %10d %7.3f %7.2f\n", c, B[s, c], B[s, c] * 8 / P[s, c], P[s, c] / T[s, c]
      }
    }
  }'
echo "(best of $repeats per image, processor $cpu)"
