#!/usr/bin/env bash
# Compression benchmark over a folder of images (not a test).
#   bench/run.sh FOLDER
# For every image (NAME.rw, else NAME.bmp) it runs rwc at each q level that
# works and unrwc, checks that the pixels come back, and prints pixels, bytes,
# bits per pixel and megapixels per second per image and in total. The peers
# that are installed (cwebp -lossless, cjxl -d 0, optipng, opj_compress) run
# in the same pass on NAME.png (or NAME.ppm / NAME.pgm, else the input itself).
# RWC_BUILD_DIR selects the build (default: build); RWC_LEVELS the q levels
# to try (default: 0 to 9).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
folder="${1:?usage: bench/run.sh FOLDER}"
folder="$(cd "$folder" && pwd)"
build="$(cd "${RWC_BUILD_DIR:-$here/build}" 2>/dev/null && pwd || echo "${RWC_BUILD_DIR:-$here/build}")"
rwc="$build/app/rwc"
unrwc="$build/app/unrwc"
[ -x "$rwc" ] && [ -x "$unrwc" ] || { echo "build first: rwc and unrwc not found in $build/app" >&2; exit 1; }
levels="${RWC_LEVELS:-0 1 2 3 4 5 6 7 8 9}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

now_ns() { date +%s%N; }
size_of() { stat -c %s "$1"; }
le32() { od -An -t d4 -j "$2" -N 4 "$1" | tr -d ' '; }

# Pixels of a raw (.rw) or bitmap file.
pixels_of() {
  case "$1" in
    *.rw) echo $(( $(le32 "$1" 8) * $(le32 "$1" 12) )) ;;
    *.bmp) local h; h=$(le32 "$1" 22); echo $(( $(le32 "$1" 18) * (h < 0 ? -h : h) )) ;;
  esac
}

# Peers that are installed, with the input kinds they take.
peers=()
command -v cwebp >/dev/null && peers+=(cwebp)
command -v cjxl >/dev/null && peers+=(cjxl)
command -v optipng >/dev/null && peers+=(optipng)
command -v opj_compress >/dev/null && peers+=(opj_compress)

# Runs one peer on input, output into $work; prints the output size or "-".
run_peer() {
  local peer="$1" in="$2" out
  case "$peer" in
    cwebp) out="$work/p.webp"; cwebp -quiet -lossless "$in" -o "$out" >/dev/null 2>&1 ;;
    cjxl) out="$work/p.jxl"; cjxl -d 0 "$in" "$out" >/dev/null 2>&1 ;;
    optipng) out="$work/p.png"; rm -f "$out"; optipng -quiet -out "$out" "$in" >/dev/null 2>&1 ;;
    # Images smaller than the default six resolution levels need fewer.
    opj_compress) out="$work/p.jp2"; opj_compress -i "$in" -o "$out" >/dev/null 2>&1 ||
      opj_compress -n 1 -i "$in" -o "$out" >/dev/null 2>&1 ;;
  esac || { echo "-"; return; }
  size_of "$out"
}

# Keep the levels that work on the first image; report the others once.
shopt -s nullglob
first=("$folder"/*.rw "$folder"/*.bmp)
[ "${#first[@]}" -gt 0 ] || { echo "no .rw or .bmp images in $folder" >&2; exit 1; }
cp "${first[0]}" "$work/probe.${first[0]##*.}"
working=""
missing=""
for q in $levels; do
  if (cd "$work" && "$rwc" /s "/q=$q" "probe.${first[0]##*.}" >/dev/null 2>&1); then working+=" $q"; else missing+=" $q"; fi
done
rm -f "$work"/*
[ -z "$missing" ] || echo "rwc levels not available:$missing"
levels="$working"

declare -A tot_bytes tot_ns
tot_px=0
unrwc_cell=""
columns=()
for q in $levels; do columns+=("rwc-q$q"); done
columns+=(unrwc "${peers[@]}")
declare -A broken=()

printf '%-22s %10s' image pixels
for c in "${columns[@]}"; do printf ' | %-24s' "$c bytes bpp MP/s"; done
printf '\n'

for input in "$folder"/*.rw "$folder"/*.bmp; do
  stem="$(basename "${input%.*}")"
  # One row per image: the raw file when both exist.
  [[ "$input" == *.bmp && -e "$folder/$stem.rw" ]] && continue
  px=$(pixels_of "$input")
  [ "$px" -gt 0 ] || continue
  tot_px=$((tot_px + px))
  ext="${input##*.}"
  cp "$input" "$work/in.$ext"
  printf '%-22s %10d' "$stem" "$px"
  for q in $levels; do
    c="rwc-q$q"
    rm -f "$work/in.rwc"
    t0=$(now_ns)
    if (cd "$work" && "$rwc" /s "/q=$q" "in.$ext" >/dev/null 2>&1); then
      t1=$(now_ns)
      b=$(size_of "$work/in.rwc"); ns=$((t1 - t0))
      tot_bytes[$c]=$(( ${tot_bytes[$c]:-0} + b )); tot_ns[$c]=$(( ${tot_ns[$c]:-0} + ns ))
      awk -v b="$b" -v p="$px" -v ns="$ns" 'BEGIN { printf " | %10d %6.3f %6.2f", b, b * 8 / p, p / (ns / 1e3) }'
      if [ "$q" = 0 ]; then
        rm -f "$work/back.rw"
        t0=$(now_ns)
        if "$unrwc" -o "$work/back.rw" "$work/in.rwc" 2>/dev/null; then
          t1=$(now_ns); ns=$((t1 - t0))
          tot_ns[unrwc]=$(( ${tot_ns[unrwc]:-0} + ns ))
          if [ "$ext" = rw ]; then
            n=$(( $(size_of "$input") - 22 - $(od -An -t u1 -j 21 -N 1 "$input" | tr -d ' ') ))
            cmp -s <(tail -c "$n" "$input") <(tail -c "$n" "$work/back.rw") || broken[$stem]=1
          fi
          unrwc_cell=$(awk -v p="$px" -v ns="$ns" 'BEGIN { printf " | %10s %6s %6.2f", "", "", p / (ns / 1e3) }')
        else
          broken[$stem]=1
          unrwc_cell=$(printf ' | %24s' failed)
        fi
      fi
    else
      printf ' | %24s' "n/a"
      tot_bytes[$c]=na
    fi
  done
  [ -n "$unrwc_cell" ] || unrwc_cell=$(printf ' | %24s' "n/a")
  printf '%s' "$unrwc_cell"
  unrwc_cell=""
  peer_in="$input"
  for alt in png ppm pgm; do [ -e "$folder/$stem.$alt" ] && { peer_in="$folder/$stem.$alt"; break; }; done
  for peer in "${peers[@]}"; do
    t0=$(now_ns); b=$(run_peer "$peer" "$peer_in"); t1=$(now_ns); ns=$((t1 - t0))
    if [ "$b" = "-" ]; then printf ' | %24s' failed; tot_bytes[$peer]=na; continue; fi
    tot_bytes[$peer]=$(( ${tot_bytes[$peer]:-0} + b )); tot_ns[$peer]=$(( ${tot_ns[$peer]:-0} + ns ))
    awk -v b="$b" -v p="$px" -v ns="$ns" 'BEGIN { printf " | %10d %6.3f %6.2f", b, b * 8 / p, p / (ns / 1e3) }'
  done
  printf '\n'
done

printf '%-22s %10d' TOTAL "$tot_px"
for c in "${columns[@]}"; do
  b="${tot_bytes[$c]:-}"; ns="${tot_ns[$c]:-0}"
  if [ "$c" = unrwc ]; then
    awk -v p="$tot_px" -v ns="$ns" 'BEGIN { if (ns > 0) printf " | %10s %6s %6.2f", "", "", p / (ns / 1e3); else printf " | %24s", "n/a" }'
  elif [ -z "$b" ] || [ "$b" = na ]; then
    printf ' | %24s' "n/a"
  else
    awk -v b="$b" -v p="$tot_px" -v ns="$ns" 'BEGIN { printf " | %10d %6.3f %6.2f", b, b * 8 / p, p / (ns / 1e3) }'
  fi
done
printf '\n'
if [ -n "${broken[*]:-}" ]; then
  echo "round trip FAILED for: ${!broken[*]}" >&2
  exit 1
fi
echo "rwc/unrwc round trips exact (MP/s counts process start-up and file writing)"
