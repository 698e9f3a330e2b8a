#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs every target for SECONDS seconds, all
# at once, one core each. Each target starts from its seeds (fuzz/seeds), the
# kept crash cases (fuzz/regressions) and, when present, the sample images of
# ../shared/corpus; what it learns stays in the build folder for the next run.
#   fuzz/run.sh SECONDS [TARGET...]
# Environment: RWC_FUZZ_BUILD (build folder, default build-fuzz-clang),
# RWC_FUZZ_FORK=1 (keep going after a crash; crash files are collected).
# Exits 1 when any target found a crash, leak or timeout; its input is saved
# as BUILD/artifacts/TARGET/crash-* (copy it into fuzz/regressions/TARGET).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:?usage: fuzz/run.sh SECONDS [TARGET...]}"
shift
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(read_image read_png read_pnm container decoder round_trip)
build="${RWC_FUZZ_BUILD:-$here/build-fuzz-clang}"
corpus_dir="$here/../shared/corpus"

if ! command -v clang++ >/dev/null 2>&1 || ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev
  else
    echo "clang with libFuzzer is missing (install clang and libclang-rt-14-dev)" >&2
    exit 1
  fi
fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DRWC_FUZZ=ON -DRWC_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" >/dev/null
# Only the fuzz targets and rwc (which makes the compressed seeds) are built:
# under coverage instrumentation the linker cannot drop the encoder code that
# the decoder library's objects carry, so unrwc does not link in this build.
build_targets=(rwc)
for t in "${targets[@]}"; do build_targets+=("${t}_fuzzer"); done
cmake --build "$build" --parallel 4 --target "${build_targets[@]}"

declare -A max_len=([read_image]=100000 [read_png]=20000 [read_pnm]=20000 [container]=20000 [decoder]=20000 [round_trip]=13000)
pids=()
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  art="$build/artifacts/$t"
  mkdir -p "$work" "$art"
  cp -n "$here/fuzz/seeds/$t"/* "$work"/ 2>/dev/null || true
  cp -n "$here/fuzz/regressions/$t"/* "$work"/ 2>/dev/null || true
  if [ -d "$corpus_dir" ]; then
    case "$t" in
      read_image) cp -n "$corpus_dir"/*.rw "$corpus_dir"/*.bmp "$work"/ 2>/dev/null || true ;;
      read_png) cp -n "$corpus_dir"/odd_*.png "$work"/ 2>/dev/null || true ;;
      read_pnm) cp -n "$corpus_dir"/odd_*.p?m "$work"/ 2>/dev/null || true ;;
      container|decoder)
        # Compressed forms of the small sample images.
        tmp="$(mktemp -d)"
        for f in "$corpus_dir"/odd_*.rw "$corpus_dir"/odd_*.bmp "$corpus_dir"/newtons.bmp; do
          [ -f "$f" ] || continue
          b="$(basename "$f")"; b="${b%.*}_${b##*.}"
          cp "$f" "$tmp/$b.${f##*.}"
          (cd "$tmp" && "$build/app/rwc" /s "$b.${f##*.}" >/dev/null 2>&1 && cp -n "$b.rwc" "$work/" ) || true
        done
        rm -rf "$tmp"
        ;;
    esac
  fi
  flags=(-max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=30 -rss_limit_mb=2048
         -print_final_stats=1 -artifact_prefix="$art/")
  [ "${RWC_FUZZ_FORK:-0}" = 1 ] && flags+=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  echo "== $t: ${seconds}s, corpus $work ($(ls "$work" | wc -l) files)"
  ( cd "$art" && exec "$build/fuzz/${t}_fuzzer" "${flags[@]}" "$work" ) >"$build/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  if ! wait "${pids[$i]}"; then status=1; fi
  stats="$(grep -E '^#[0-9]+.*(cov|DONE)' "$build/$t.log" | tail -1 || true)"
  runs="$(grep -E 'stat::number_of_executed_units' "$build/$t.log" | tail -1 | awk '{print $2}' || true)"
  echo "== $t: ${stats:-no stats} executions ${runs:-?}"
  if compgen -G "$build/artifacts/$t/*-*" >/dev/null; then
    echo "   found: $(ls "$build/artifacts/$t")"
    status=1
  fi
done
exit "$status"
