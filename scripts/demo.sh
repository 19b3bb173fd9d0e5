#!/usr/bin/env bash
# A short session on the embedded default cloud, the local-directory test
# cloud: no account, no set-up. Builds preload when it is missing, then runs
# cp, cat, dd and python3 unchanged under it on "testLocal://?DIR/..." paths,
# which are files in a scratch folder DIR, and shows what each one sees.
# Then the same on S3: it starts a RADOS gateway on loopback (moto_server
# when radosgw is not installed) with scripts/s3-server.sh, makes a bucket,
# imports the server's keys into a temporary credential store with tavomgr
# and runs cp, cat, ls -l, stat, mkdir and dd on s3://BUCKET/... paths,
# then lists what the server holds. A command that fails shows its error
# and the session goes on.
# When moto_server is installed it also starts one on loopback and shows
# tavomgr importing its credentials, listing the store and detecting what
# the server supports.
#   scripts/demo.sh [build folder (default build)]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

if [ ! -f "$build/preload.so" ] || [ ! -x "$build/tavomgr" ]; then
  echo "== building preload and tavomgr in $build"
  cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" -j 4 --target preload tavomgr
fi
preload=$(realpath "$build/preload.so")
dir=$(mktemp -d "${TMPDIR:-/tmp}/tavo-demo-XXXXXX")
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
  scripts/s3-server.sh stop "$dir/s3" || true
  rm -rf "$dir"
}
trap cleanup EXIT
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

echo
echo "== S3: the same programs on a loopback S3 server"
# Runs one command line under preload on the S3 store, after showing it;
# a failure shows its status and the session goes on.
s3run() {
  echo "\$ $*"
  LD_PRELOAD="$preload" TAVO_CREDENTIALS="$dir/s3store" XDG_CACHE_HOME="$dir/cache" bash -c "$*" 2>&1 ||
    echo "   (failed with exit status $?)"
}
mkdir -p "$dir/cache"
if started=$(scripts/s3-server.sh start "$dir/s3"); then
  echo "   ${started%% *} is serving at ${started#* }, its data in $dir/s3"
  bucket=tavo-demo
  scripts/s3-server.sh bucket "$dir/s3" "$bucket"
  echo "   the bucket $bucket is made; tavomgr pairs it in a temporary credential store:"
  echo "\$ tavomgr import keys.s3c"
  TAVO_CREDENTIALS="$dir/s3store" "$build/tavomgr" import "$dir/s3/keys.s3c" 2>&1 || echo "   (failed with exit status $?)"
  s3="s3://$bucket"
  s3run "cp '$dir/hello.txt' '$s3/hello.txt'"
  s3run "cp '$dir/random.bin' '$s3/random.bin'"
  s3run "cat '$s3/hello.txt'"
  s3run "ls -l '$s3/'"
  s3run "stat '$s3/hello.txt'"
  s3run "mkdir '$s3/folder'"
  s3run "cp '$dir/hello.txt' '$s3/folder/inside.txt'"
  s3run "ls -l '$s3/folder'"
  s3run "dd if='$s3/random.bin' bs=16 skip=65536 count=1 status=none | od -An -tx1"
  echo "   the same bytes of the local original:"
  dd if="$dir/random.bin" bs=16 skip=65536 count=1 status=none | od -An -tx1
  echo "== what the server holds in $bucket (size, key):"
  scripts/s3-server.sh list "$dir/s3" "$bucket"
  scripts/s3-server.sh stop "$dir/s3"
else
  echo "(no S3 server could be started, see above: the S3 part is left out)"
fi

if ! command -v moto_server >/dev/null; then
  echo
  echo "(moto_server is not installed: the tavomgr part is left out)"
  exit 0
fi
echo
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
moto_server -p "$port" >"$dir/moto.log" 2>&1 &
server=$!
endpoint="http://127.0.0.1:$port"
for _ in $(seq 50); do
  curl -s -o /dev/null "$endpoint" && break
  sleep 0.2
done
# moto does not check signatures: a plain PUT makes the bucket.
curl -s -o /dev/null -X PUT "$endpoint/demo-bucket"
printf 'aws_access_key_id=demo\naws_secret_access_key=demo\nendpoint=%s\n' "$endpoint" > "$dir/demo.s3c"
chmod 600 "$dir/demo.s3c"
tavomgr() {
  echo "\$ tavomgr $*"
  TAVO_CREDENTIALS="$dir/creds" "$build/tavomgr" "$@"
}
echo "== tavomgr keeps the credentials of a loopback S3 server (moto) in a private store"
tavomgr import "$dir/demo.s3c"
echo
tavomgr list
echo
echo "== tavomgr detectfeatures tries what the server supports and records its limits"
tavomgr detectfeatures --maxchunksize 8 s3://demo-bucket demo.s3c
echo "   the stored credential file now reads (secret left out):"
grep -v -i secret "$dir/creds/bindpoint/s3/credstore/demo.s3c"
