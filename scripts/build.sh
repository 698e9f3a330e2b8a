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
for pkg in cmake ninja-build g++ libgtest-dev; do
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

case "$mode" in
  test)
    ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"
    ;;
  sample)
    if [ -x "$build/app/unrwc" ]; then
      work="$(mktemp -d)"
      cp "$here/samples/sample.rw" "$work/"
      (cd "$work" && "$build/app/rwc" sample.rw /s && "$build/app/unrwc" -o back.rw sample.rwc && cmp sample.rw back.rw)
      ls -l "$work/sample.rw" "$work/sample.rwc"
      echo "Round trip exact; results in $work"
    else
      echo "Built in $build"
    fi
    ;;
  *)
    echo "usage: $0 [sample|test]" >&2
    exit 2
    ;;
esac
