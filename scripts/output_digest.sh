#!/usr/bin/env bash
# Digest of everything rwc writes for the shared corpora: for every input
# (.rw and .bmp, plus any other kind given in RWC_DIGEST_KINDS) and level, the
# SHA-256 of the .rwc, of each debug image and of the stage reports (stdout
# without the timing lines). Used to prove that a refactoring or a speed-up
# changes no output byte:
#   scripts/output_digest.sh > before.txt   (on the old build)
#   scripts/output_digest.sh > after.txt && diff before.txt after.txt
# RWC_BUILD_DIR selects the build (default: build), RWC_DIGEST_LEVELS the levels
# (default: 0 1 5 9), RWC_DIGEST_ARGS extra switches for rwc (e.g. "/d" once
# debug images need asking for), RWC_DIGEST_JOBS the parallel jobs.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${RWC_BUILD_DIR:-$here/build}" && pwd)"
rwc="$build/app/rwc"
[ -x "$rwc" ] || { echo "build first: $rwc not found" >&2; exit 1; }
levels="${RWC_DIGEST_LEVELS:-0 1 5 9}"
kinds="${RWC_DIGEST_KINDS:-rw bmp}"
shared="$here/../shared"

inputs=()
for dir in "$shared/corpus" "$shared/corpus-extra"; do
  [ -d "$dir" ] || continue
  for kind in $kinds; do
    for f in "$dir"/*."$kind"; do [ -f "$f" ] && inputs+=("$f"); done
  done
done

one() {
  local rwc="$1" level="$2" src="$3" extra="$4"
  local work; work="$(mktemp -d)"
  cp "$src" "$work/"
  local name; name="$(basename "$src")"
  local rel; rel="$(basename "$(dirname "$src")")/$name"
  # shellcheck disable=SC2086
  ( cd "$work" && "$rwc" "$name" /q=$level $extra >stdout 2>stderr; echo "$?" >status ) || true
  {
    echo "$level $rel status $(cat "$work/status")"
    echo "$level $rel report $(grep -v -e '^elapsed time=' -e '^Encoding time:' "$work/stdout" | sha256sum | cut -c1-64)"
    echo "$level $rel stderr $(sha256sum <"$work/stderr" | cut -c1-64)"
    for out in "$work"/*; do
      local base; base="$(basename "$out")"
      case "$base" in stdout|stderr|status|"$name") continue ;; esac
      echo "$level $rel $base $(sha256sum <"$out" | cut -c1-64)"
    done
  }
  rm -rf "$work"
}
export -f one

jobs="${RWC_DIGEST_JOBS:-$(nproc)}"
for level in $levels; do
  for src in "${inputs[@]}"; do printf '%s\0%s\0' "$level" "$src"; done
done | xargs -0 -n 2 -P "$jobs" bash -c 'one "$0" "$2" "$3" "$1"' "$rwc" "${RWC_DIGEST_ARGS:-}" 2>/dev/null |
  sort
