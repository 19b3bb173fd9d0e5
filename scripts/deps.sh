#!/usr/bin/env bash
# Installs every Debian package that building and testing Tavo needs.
# Idempotent: when everything is present it prints nothing and changes nothing.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries the core links against
  libssl-dev libcurl4-openssl-dev libpugixml-dev nlohmann-json3-dev
  liblmdb-dev libzstd-dev libelf-dev libasmjit-dev libzydis-dev libfuse3-dev
  # fusermount (with its fusermount3) for the mount of traced static programs
  fuse3
  libattr1-dev libacl1-dev
  # the launcher's instruction decoder (its static archive)
  libcapstone-dev
  # static archives tavo-static links libcurl.a with
  libnghttp2-dev libidn2-dev libssh2-1-dev libpsl-dev libunistring-dev libbrotli-dev zlib1g-dev
  # the launcher's probes: a musl, a Go and a busybox program
  musl-tools golang-go busybox-static
  # BLAKE3's official C sources are compiled into our build from this package
  librust-blake3-dev
  # programs the tests drive
  attr acl sqlite3 curl procps openssl strace git rsync python3-venv
  # makes the MXF and MP4 files of the readers' tests
  ffmpeg
  # S3 test server (RADOS gateway on a one-node memstore cluster)
  ceph-mon ceph-osd ceph-common radosgw
  # static programs the tracer runs: busybox, musl and Go builds
  busybox-static musl-tools golang-go
  # the container test of the docker relaunch (runc: crun refuses hybrid cgroups)
  podman runc
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "deps.sh: missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  echo "deps.sh: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# moto's S3 server ships with the machine image; the S3 tests skip it when absent.
# The GCS test server (tests/support/gcs_fixture.py) runs on that Python's Flask
# and cryptography; the GCS tests skip when they are absent.
# azurite-blob (npm) is the Azure test server.
if command -v npm >/dev/null 2>&1; then
  NPM_PREFIX="${TAVO_NPM_PREFIX:-$HOME/.cache/tavo-npm}"
  if [ ! -x "$NPM_PREFIX/node_modules/.bin/azurite-blob" ]; then
    mkdir -p "$NPM_PREFIX"
    (cd "$NPM_PREFIX" && npm install --silent --no-audit --no-fund azurite@3.35.0 >/dev/null 2>&1) ||
      echo "deps.sh: azurite install failed (Azure tests will skip)" >&2
  fi
fi
