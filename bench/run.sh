#!/usr/bin/env bash
# Compression benchmark over folders of images (not a test).
#   bench/run.sh FOLDER...
# For every image (NAME.rw, else NAME.bmp) and every thread count it runs rwc
# at each q level and unrwc on the level-0 file (checking that the pixels come
# back), and the peers in the same pass on NAME.ppm / NAME.pgm (else NAME.png):
# cjxl -d 0 -e 1/3/7 --num_threads=N, cwebp -lossless -z 0/6 (-mt above one
# thread) and JPEG-LS (CharLS, compiled from bench/jpegls.cpp when libcharls-dev is
# installed; it has one thread). One process per image; MP/s is wall time
# with process start and file writing, as for the peers. Prints a table per
# folder and thread count, the totals, the ratios that matter (rwc level 0
# against cjxl -e 3 on one thread, the all-core speed-up, the decoder against
# the encoder), the levels that a peer beats on both size and speed, and draws
# bits per pixel against MP/s (gnuplot, log scale).
# RWC_BUILD_DIR selects the build (default: build); RWC_LEVELS the q levels
# (default: 0 to 9); RWC_THREADS the thread counts (default: 1 and every
# core); RWC_RUNS the runs of every process, of which the median time counts
# (default: 3; a single large image otherwise rests on one run); RWC_PLOT the
# plot file (default: docs/performance-plane.png, "" for none); RWC_ROWS=0
# leaves out the per-image rows.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[ "$#" -ge 1 ] || { echo "usage: bench/run.sh FOLDER..." >&2; exit 2; }
build="$(cd "${RWC_BUILD_DIR:-$here/build}" 2>/dev/null && pwd || echo "${RWC_BUILD_DIR:-$here/build}")"
rwc="$build/app/rwc"
unrwc="$build/app/unrwc"
[ -x "$rwc" ] && [ -x "$unrwc" ] || { echo "build first: rwc and unrwc not found in $build/app" >&2; exit 1; }
levels="${RWC_LEVELS:-0 1 2 3 4 5 6 7 8 9}"
cores="$(nproc)"
threads_list="${RWC_THREADS_LIST:-${RWC_THREADS:-1 $cores}}"
plot="${RWC_PLOT-$here/docs/performance-plane.png}"
rows="${RWC_ROWS:-1}"
runs="${RWC_RUNS:-3}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Nanoseconds since the epoch, to the microsecond, read without starting a
# process (t=$(date ...) would start two, inside the time it measures).
stamp() { local us=${EPOCHREALTIME/[.,]/}; printf -v "$1" '%s' "$((us * 1000))"; }
# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
size_of() { stat -c %s "$1"; }
le32() { od -An -t d4 -j "$2" -N 4 "$1" | tr -d ' '; }
pixels_of() {
  case "$1" in
    *.rw) echo $(( $(le32 "$1" 8) * $(le32 "$1" 12) )) ;;
    *.bmp) local h; h=$(le32 "$1" 22); echo $(( $(le32 "$1" 18) * (h < 0 ? -h : h) )) ;;
  esac
}

# RWC_PEERS picks the peer configurations (default: all of these that are
# installed): cjxl-e1, cjxl-e3, cjxl-e7, cwebp-z0, cwebp-z6, jpegls.
wanted="${RWC_PEERS:-cjxl-e1 cjxl-e3 cjxl-e7 cwebp-z0 cwebp-z6 jpegls}"
peers=()
for peer in $wanted; do
  case "$peer" in
    cjxl-*) command -v cjxl >/dev/null && peers+=("$peer") ;;
    cwebp-*) command -v cwebp >/dev/null && peers+=("$peer") ;;
    jpegls)
      if [ -e /usr/include/charls/charls.h ] && g++ -std=c++17 -O2 "$here/bench/jpegls.cpp" -lcharls -o "$work/jpegls" 2>/dev/null; then
        peers+=(jpegls)
      fi ;;
    *) echo "unknown peer $peer" >&2; exit 2 ;;
  esac
done

# Runs one peer with t threads into $peer_out (set here); false when it
# fails. Called directly, not in $(...), so that no shell is started inside
# the time measured.
run_peer() {
  local peer="$1" in="$2" t="$3"
  case "$peer" in
    cjxl-e*) peer_out="$work/p.jxl"; cjxl -d 0 -e "${peer#cjxl-e}" --num_threads="$t" "$in" "$peer_out" >/dev/null 2>&1 ;;
    cwebp-z*) peer_out="$work/p.webp"
      if [ "$t" -gt 1 ]; then cwebp -quiet -lossless -z "${peer#cwebp-z}" -mt "$in" -o "$peer_out" >/dev/null 2>&1
      else cwebp -quiet -lossless -z "${peer#cwebp-z}" "$in" -o "$peer_out" >/dev/null 2>&1; fi ;;
    jpegls) peer_out="$work/p.jls"; "$work/jpegls" "$in" "$peer_out" >/dev/null 2>&1 ;;
  esac
}

columns=()
for q in $levels; do columns+=("rwc-q$q"); done
columns+=(unrwc "${peers[@]}")
declare -A tot_bytes tot_ns tot_px broken
cell() { awk -v b="$1" -v p="$2" -v ns="$3" 'BEGIN { if (b == "") printf " | %10s %6s %6.2f", "", "", p / (ns / 1e3); else printf " | %10d %6.3f %6.2f", b, b * 8 / p, p / (ns / 1e3) }'; }
add() { tot_bytes[$1]=$(( ${tot_bytes[$1]:-0} + $2 )); tot_ns[$1]=$(( ${tot_ns[$1]:-0} + $3 )); }

shopt -s nullglob
folders=()
for folder in "$@"; do
  folder="$(cd "$folder" && pwd)"
  folders+=("$folder")
  name="$(basename "$folder")"
  for t in $threads_list; do
    echo "== $name, $t thread(s)"
    if [ "$rows" != 0 ]; then
      printf '%-22s %10s' image pixels
      for c in "${columns[@]}"; do printf ' | %-24s' "$c bytes bpp MP/s"; done
      printf '\n'
    fi
    px_sum=0
    for input in "$folder"/*.rw "$folder"/*.bmp; do
      stem="$(basename "${input%.*}")"
      [[ "$input" == *.bmp && -e "$folder/$stem.rw" ]] && continue
      px=$(pixels_of "$input")
      [ "$px" -gt 0 ] || continue
      px_sum=$((px_sum + px))
      ext="${input##*.}"
      cp "$input" "$work/in.$ext"
      line=$(printf '%-22s %10d' "$stem" "$px")
      unrwc_cell=$(printf ' | %24s' "n/a")
      for q in $levels; do
        key="$name|$t|rwc-q$q"
        ok=1; times=()
        for ((r = 0; r < runs; r++)); do
          rm -f "$work/in.rwc"
          stamp t0
          RWC_THREADS="$t" "$rwc" /s "/q=$q" "$work/in.$ext" >/dev/null 2>&1 || { ok=0; break; }
          stamp t1; times+=($((t1 - t0)))
        done
        if [ "$ok" = 1 ]; then
          ns=$(printf '%s\n' "${times[@]}" | median); b=$(size_of "$work/in.rwc")
          add "$key" "$b" "$ns"; line+=$(cell "$b" "$px" "$ns")
          if [ "$q" = 0 ]; then
            times=()
            for ((r = 0; r < runs; r++)); do
              rm -f "$work/back.rw"
              stamp t0
              RWC_THREADS="$t" "$unrwc" -o "$work/back.rw" "$work/in.rwc" >/dev/null 2>&1 || { ok=0; break; }
              stamp t1; times+=($((t1 - t0)))
            done
            if [ "$ok" = 1 ]; then
              ns=$(printf '%s\n' "${times[@]}" | median)
              add "$name|$t|unrwc" 0 "$ns"; unrwc_cell=$(cell "" "$px" "$ns")
              if [ "$ext" = rw ]; then
                n=$(( $(size_of "$input") - 22 - $(od -An -t u1 -j 21 -N 1 "$input" | tr -d ' ') ))
                cmp -s <(tail -c "$n" "$input") <(tail -c "$n" "$work/back.rw") || broken[$stem]=1
              fi
            else
              broken[$stem]=1; unrwc_cell=$(printf ' | %24s' failed)
            fi
          fi
        else
          line+=$(printf ' | %24s' "n/a"); tot_bytes[$key]=na
        fi
      done
      line+="$unrwc_cell"
      peer_in="$input"
      for alt in ppm pgm png; do [ -e "$folder/$stem.$alt" ] && { peer_in="$folder/$stem.$alt"; break; }; done
      for peer in "${peers[@]}"; do
        times=(); ok=1
        for ((r = 0; r < runs; r++)); do
          stamp t0
          run_peer "$peer" "$peer_in" "$t" || { ok=0; break; }
          stamp t1; times+=($((t1 - t0)))
        done
        if [ "$ok" = 0 ]; then line+=$(printf ' | %24s' failed); tot_bytes[$name|$t|$peer]=na; continue; fi
        b=$(size_of "$peer_out")
        ns=$(printf '%s\n' "${times[@]}" | median)
        add "$name|$t|$peer" "$b" "$ns"; line+=$(cell "$b" "$px" "$ns")
      done
      [ "$rows" = 0 ] || echo "$line"
    done
    tot_px[$name]=$px_sum
  done
done

# Totals: per folder and thread count, and over all folders.
mp() { awk -v p="$1" -v ns="$2" 'BEGIN { printf "%.2f", p / (ns / 1e3) }'; }
all_px=0
for folder in "${folders[@]}"; do all_px=$((all_px + tot_px[$(basename "$folder")])); done
echo
printf '%-28s %10s' "TOTAL" pixels
for c in "${columns[@]}"; do printf ' | %-24s' "$c bytes bpp MP/s"; done
printf '\n'
: >"$work/plane.dat"
for t in $threads_list; do
  for name in $(for f in "${folders[@]}"; do basename "$f"; done) ALL; do
    px=$([ "$name" = ALL ] && echo "$all_px" || echo "${tot_px[$name]}")
    printf '%-28s %10d' "$name, $t thread(s)" "$px"
    for c in "${columns[@]}"; do
      if [ "$name" = ALL ]; then
        b=0; ns=0
        for f in "${folders[@]}"; do
          k="$(basename "$f")|$t|$c"
          [ "${tot_bytes[$k]:-0}" = na ] && { b=na; break; }
          b=$((b + ${tot_bytes[$k]:-0})); ns=$((ns + ${tot_ns[$k]:-0}))
        done
        tot_bytes[ALL|$t|$c]=$b; tot_ns[ALL|$t|$c]=$ns
      fi
      k="$name|$t|$c"; b="${tot_bytes[$k]:-}"; ns="${tot_ns[$k]:-0}"
      if [ "$b" = na ] || [ "$ns" = 0 ]; then printf ' | %24s' "n/a"; continue; fi
      if [ "$c" = unrwc ]; then cell "" "$px" "$ns"; else
        cell "$b" "$px" "$ns"
        [ "$name" = ALL ] && awk -v c="$c" -v t="$t" -v b="$b" -v p="$px" -v ns="$ns" \
          'BEGIN { printf "\"%s\" %s %.4f %.4f\n", c, t, b * 8 / p, p / (ns / 1e3) }' >>"$work/plane.dat"
      fi
    done
    printf '\n'
  done
done

# The ratios of the goals, per folder and over all.
first_t="${threads_list%% *}"
last_t="${threads_list##* }"
echo
for name in $(for f in "${folders[@]}"; do basename "$f"; done) ALL; do
  px=$([ "$name" = ALL ] && echo "$all_px" || echo "${tot_px[$name]}")
  q0_1="${tot_ns[$name|$first_t|rwc-q0]:-0}"
  jxl_1="${tot_ns[$name|$first_t|cjxl-e3]:-0}"
  printf '%s:' "$name"
  [ "$q0_1" -gt 0 ] && [ "$jxl_1" -gt 0 ] &&
    printf ' rwc-q0/cjxl-e3 speed at %s thread(s) %.2f (goal 2);' "$first_t" "$(awk -v a="$jxl_1" -v b="$q0_1" 'BEGIN { print a / b }')"
  q0_n="${tot_ns[$name|$last_t|rwc-q0]:-0}"
  [ "$q0_n" -gt 0 ] && [ "$last_t" != "$first_t" ] &&
    printf ' rwc-q0 speed-up %s->%s threads %.2f (goal %.1f);' "$first_t" "$last_t" \
      "$(awk -v a="$q0_1" -v b="$q0_n" 'BEGIN { print a / b }')" "$(awk -v n="$last_t" 'BEGIN { print 0.6 * n }')"
  for t in $threads_list; do
    d="${tot_ns[$name|$t|unrwc]:-0}"; e="${tot_ns[$name|$t|rwc-q0]:-0}"
    [ "$d" -gt 0 ] && [ "$e" -gt 0 ] &&
      printf ' unrwc/rwc-q0 speed at %s %.2f;' "$t" "$(awk -v a="$e" -v b="$d" 'BEGIN { print a / b }')"
  done
  printf ' (MP/s rwc-q0 %s, cjxl-e3 %s)\n' "$(mp "$px" "${q0_1:-1}")" "$(mp "$px" "${jxl_1:-1}")"
done

# Dominance: a level is dominated when a peer is both smaller and faster in
# this run (totals per folder and over all, per thread count).
echo
for t in $threads_list; do
  for name in $(for f in "${folders[@]}"; do basename "$f"; done) ALL; do
    line=""
    for q in $levels; do
      qb="${tot_bytes[$name|$t|rwc-q$q]:-na}"; qn="${tot_ns[$name|$t|rwc-q$q]:-0}"
      [ "$qb" = na ] && continue
      by=""
      for peer in "${peers[@]}"; do
        pb="${tot_bytes[$name|$t|$peer]:-na}"; pn="${tot_ns[$name|$t|$peer]:-0}"
        [ "$pb" = na ] && continue
        [ "$pb" -lt "$qb" ] && [ "$pn" -lt "$qn" ] && by+="${by:+,}$peer"
      done
      [ -n "$by" ] && line+=" q$q by $by;"
    done
    printf 'dominated at %s thread(s), %s:%s\n' "$t" "$name" "${line:- none}"
  done
done

if [ -n "$plot" ] && command -v gnuplot >/dev/null && [ -s "$work/plane.dat" ]; then
  gnuplot <<GP
set terminal pngcairo size 1000,700 noenhanced
set output "$plot"
set logscale x
set xlabel "MP/s (wall time, log scale)"
set ylabel "bits per pixel"
set title "Size and speed over $(for f in "${folders[@]}"; do basename "$f"; done | tr '\n' ' ')(threads: $threads_list)"
set grid
set key top left
plot for [t in "$threads_list"] "$work/plane.dat" using (\$2 == t + 0 ? \$4 : 1/0):3 with points pt 7 ps 1.3 title t." thread(s)", \\
     "" using (\$2 == $first_t ? \$4 : 1/0):3:1 with labels offset 0,0.9 font ",9" notitle
GP
  echo "plot: $plot"
fi

if [ -n "${broken[*]:-}" ]; then
  echo "round trip FAILED for: ${!broken[*]}" >&2
  exit 1
fi
echo "rwc/unrwc round trips exact"
