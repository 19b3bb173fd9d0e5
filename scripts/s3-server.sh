#!/usr/bin/env bash
# A throw-away S3 server on loopback, for the demo and for benchmark runs by
# hand: Ceph's RADOS gateway on a one-node in-memory cluster when radosgw is
# installed, else moto_server. Everything lives in one folder DIR:
#   scripts/s3-server.sh start DIR        starts it; prints "KIND ENDPOINT"
#   scripts/s3-server.sh stop DIR         stops what start started, by pid
#   scripts/s3-server.sh bucket DIR NAME  creates a bucket
#   scripts/s3-server.sh list DIR NAME    lists a bucket's keys and sizes
# start writes DIR/kind, DIR/endpoint, DIR/pids (one per line, in start
# order) and DIR/keys.s3c, a credential file with keys made for this
# server (mode 0600). When neither server is installed, start says so on
# standard error and exits with 3.
set -euo pipefail

command=${1:-}
dir=${2:-}
if [ -z "$command" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop|bucket|list DIR [BUCKET]" >&2
  exit 2
fi

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until an HTTP server answers at $1 (any status), for at most $2 tenths of a second.
wait_http() {
  for _ in $(seq "$2"); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  return 1
}

start_rgw() {
  local mon_port port fsid conf osd_id
  mon_port=$(free_port)
  port=$(free_port)
  fsid=$(cat /proc/sys/kernel/random/uuid)
  conf="$dir/ceph.conf"
  mkdir -p "$dir/run" "$dir/mon" "$dir/osd"
  cat > "$conf" <<EOF
[global]
fsid = $fsid
mon host = v1:127.0.0.1:$mon_port
mon initial members = a
auth cluster required = none
auth service required = none
auth client required = none
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd crush chooseleaf type = 0
mon allow pool size one = true
mon warn on pool no redundancy = false
mon data avail crit = 0
mon data avail warn = 0
osd objectstore = memstore
memstore device bytes = 2147483648
ms bind ipv4 = true
ms bind ipv6 = false
public network = 127.0.0.0/8
run dir = $dir/run
admin socket = $dir/run/\$name.asok
log file = $dir/\$name.log
pid file = $dir/run/\$name.pid
mon data = $dir/mon/\$name
osd data = $dir/osd/\$name

[client.rgw.a]
rgw frontends = beast endpoint=127.0.0.1:$port
rgw dns name = localhost
# Removed and replaced objects free their memory soon after, not two hours
# later: a few large uploads fill the in-memory store.
rgw gc obj min wait = 15
rgw gc processor period = 5
EOF
  local log="$dir/setup.log"
  monmaptool --create --add a "v1:127.0.0.1:$mon_port" --fsid "$fsid" "$dir/monmap" >>"$log" 2>&1 || return 1
  ceph-mon -c "$conf" --mkfs -i a --monmap "$dir/monmap" >>"$log" 2>&1 || return 1
  ceph-mon -c "$conf" -i a -f >>"$dir/mon.out" 2>&1 &
  echo $! >> "$dir/pids"
  osd_id=$(timeout 60 ceph -c "$conf" osd create 2>>"$log") || return 1
  mkdir -p "$dir/osd/osd.$osd_id"
  ceph-osd -c "$conf" -i "$osd_id" --mkfs >>"$log" 2>&1 || return 1
  ceph-osd -c "$conf" -i "$osd_id" -f >>"$dir/osd.out" 2>&1 &
  echo $! >> "$dir/pids"
  radosgw -c "$conf" -n client.rgw.a -f >>"$dir/rgw.out" 2>&1 &
  echo $! >> "$dir/pids"
  # The user can be made once the gateway has made its pools (about 10 s).
  for _ in $(seq 450); do
    if timeout 20 radosgw-admin -c "$conf" user create --uid=tavo --display-name=tavo \
         --access-key="$access_key" --secret="$secret_key" >>"$log" 2>&1; then
      wait_http "http://127.0.0.1:$port/" 900 || break
      echo "rgw" > "$dir/kind"
      echo "http://127.0.0.1:$port" > "$dir/endpoint"
      return 0
    fi
    sleep 0.2
  done
  echo "the RADOS gateway did not come up (see $log)" >&2
  return 1
}

start_moto() {
  local port
  port=$(free_port)
  moto_server -H 127.0.0.1 -p "$port" >"$dir/moto.log" 2>&1 &
  echo $! >> "$dir/pids"
  if ! wait_http "http://127.0.0.1:$port/moto-api/" 300; then
    echo "moto_server did not answer (see $dir/moto.log)" >&2
    return 1
  fi
  echo "moto" > "$dir/kind"
  echo "http://127.0.0.1:$port" > "$dir/endpoint"
}

stop() {
  [ -f "$dir/pids" ] || return 0
  # The gateway first, then the OSD, then the monitor: the reverse of start.
  tac "$dir/pids" | while read -r pid; do
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -f "$dir/pids"
}

# A signed request to the server: method, path (and query), curl's further arguments.
signed() {
  local method=$1 path=$2
  shift 2
  local access secret
  access=$(sed -n 's/^aws_access_key_id = //p' "$dir/keys.s3c")
  secret=$(sed -n 's/^aws_secret_access_key = //p' "$dir/keys.s3c")
  curl -sS --fail-with-body --aws-sigv4 "aws:amz:us-east-1:s3" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" --user "$access:$secret" \
    -X "$method" "$(cat "$dir/endpoint")$path" "$@"
}

case "$command" in
  start)
    mkdir -p "$dir"
    # Keys made for this server alone: nothing built in to leak or reuse.
    access_key="tavo$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
    secret_key="$(od -An -N20 -tx1 /dev/urandom | tr -d ' \n')"
    if command -v radosgw >/dev/null && command -v ceph-mon >/dev/null && command -v ceph-osd >/dev/null; then
      echo "starting a RADOS gateway in $dir (about 15 s)..." >&2
      start_rgw || { stop; exit 1; }
    elif command -v moto_server >/dev/null; then
      echo "radosgw is not installed: starting moto_server in $dir..." >&2
      start_moto || { stop; exit 1; }
    else
      echo "neither radosgw nor moto_server is installed" >&2
      exit 3
    fi
    (umask 077; printf 'aws_access_key_id = %s\naws_secret_access_key = %s\nendpoint = %s\npathstyle\n' \
      "$access_key" "$secret_key" "$(cat "$dir/endpoint")" > "$dir/keys.s3c")
    echo "$(cat "$dir/kind") $(cat "$dir/endpoint")"
    ;;
  stop) stop ;;
  bucket) signed PUT "/${3:?bucket name}" -o /dev/null ;;
  list)
    # Keys and sizes, one per line, from the first page of ListObjectsV2.
    signed GET "/${3:?bucket name}?list-type=2" | python3 -c '
import sys, xml.etree.ElementTree as tree
ns = "{http://s3.amazonaws.com/doc/2006-03-01/}"
for item in tree.parse(sys.stdin).getroot().iter(ns + "Contents"):
    print("%10s  %s" % (item.find(ns + "Size").text, item.find(ns + "Key").text))
'
    ;;
  *)
    echo "unknown command $command" >&2
    exit 2
    ;;
esac
