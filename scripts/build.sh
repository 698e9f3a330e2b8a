#!/usr/bin/env bash
# Sets up, builds and runs the project.
#   scripts/build.sh          build, then compress the bundled sample and decode it back
#   scripts/build.sh test     build, then run the whole test suite
# Missing Debian packages are installed with apt-get when run as root.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-sample}"
build="${RWC_BUILD_DIR:-$here/build}"

need=()
for pkg in cmake ninja-build g++ libgtest-dev libspng-dev libhwy-dev parallel; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ "${#need[@]}" -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${need[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
  else
    echo "Missing packages: ${need[*]} (run as root to install them, or install them yourself)" >&2
    exit 1
  fi
fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release ${RWC_CMAKE_ARGS:-}
cmake --build "$build" --parallel
build="$(cd "$build" && pwd)"

case "$mode" in
  test)
    ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"
    ;;
  sample)
    # Compress the bundled sample, decode it back and compare the pixels (the
    # headers may differ: the decoder stores the channel ranges it knows).
    work="$(mktemp -d)"
    cp "$here/samples/sample.rw" "$work/"
    (
      cd "$work"
      "$build/app/rwc" sample.rw
      "$build/app/unrwc" -o back.rw sample.rwc
      le32() { od -An -t d4 -j "$2" -N 4 "$1" | tr -d ' '; }
      type=$(od -An -t u1 -j 20 -N 1 sample.rw | tr -d ' ')
      n=$(( $(le32 sample.rw 8) * $(le32 sample.rw 12) * (type == 0 ? 1 : 3) ))
      cmp <(tail -c "$n" sample.rw) <(tail -c "$n" back.rw)
      ls -l sample.rw sample.rwc back.rw
    )
    echo "Round trip exact: the pixels of back.rw equal those of sample.rw; results in $work"
    ;;
  *)
    echo "usage: $0 [sample|test]" >&2
    exit 2
    ;;
esac
