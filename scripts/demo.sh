#!/usr/bin/env bash
# A short session on the embedded default cloud, the local-directory test
# cloud: no account, no set-up. Builds preload when it is missing, then runs
# cp, cat, dd and python3 unchanged under it on "testLocal://?DIR/..." paths,
# which are files in a scratch folder DIR, and shows what each one sees.
#   scripts/demo.sh [build folder (default build)]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

if [ ! -f "$build/preload.so" ]; then
  echo "== building preload in $build"
  cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" -j "$(nproc)" --target preload
fi
preload=$(realpath "$build/preload.so")
dir=$(mktemp -d "${TMPDIR:-/tmp}/tavo-demo-XXXXXX")
trap 'rm -rf "$dir"' EXIT
cloud="testLocal://?$dir"

# Runs one command line under preload with the test cloud switched on,
# after showing it.
run() {
  echo "\$ $*"
  LD_PRELOAD="$preload" TAVO_OPTIONS=+debugtest bash -c "$*"
}

echo "== the test cloud keeps its objects as files in $dir"
printf 'Hello from the test cloud.\nA second line.\n' > "$dir/hello.txt"
head -c 3000000 /dev/urandom > "$dir/random.bin"
echo

echo "== cp copies local files into the cloud"
run "cp '$dir/hello.txt' '$cloud/copy.txt'"
run "cp '$dir/random.bin' '$cloud/random-copy.bin'"
echo

echo "== cat reads an object back"
run "cat '$cloud/copy.txt'"
echo

echo "== dd reads a slice from the middle of an object (bytes 1 MiB to 1 MiB + 16)"
run "dd if='$cloud/random-copy.bin' bs=16 skip=65536 count=1 status=none | od -An -tx1"
echo "   the same bytes of the local original:"
dd if="$dir/random.bin" bs=16 skip=65536 count=1 status=none | od -An -tx1
echo

echo "== dd writes an object from a pipe, python3 seeks, truncates and reads it"
run "printf 'abcdefghijklmnopqrstuvwxyz' | dd of='$cloud/letters.txt' status=none"
run "python3 -c \"
import os
p = '$cloud/letters.txt'
fd = os.open(p, os.O_RDWR)
os.lseek(fd, 10, os.SEEK_SET)
print('from offset 10:', os.read(fd, 5))
os.ftruncate(fd, 13)
os.fsync(fd)
print('after truncate to 13:', os.pread(fd, 100, 0))
os.close(fd)
\""
echo

echo "== the objects are ordinary files of the folder, byte for byte"
ls -l "$dir"
cmp "$dir/random.bin" "$dir/random-copy.bin" && echo "random-copy.bin is identical to random.bin"
