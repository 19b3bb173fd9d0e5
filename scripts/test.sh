#!/usr/bin/env bash
# Installs the dependencies, configures, builds and runs every test.
#   scripts/test.sh              the normal build in build/
#   scripts/test.sh --sanitize   unit tests under ASan and UBSan in build-asan/
#   scripts/test.sh --tsan       the concurrency tests under ThreadSanitizer in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

build=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_WERROR=ON)
ctest_args=()
targets=()
if [ "${1:-}" = "--tsan" ]; then
  build=build-tsan
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_TSAN=ON)
  targets=(--target tsan_tests)
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"
elif [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  flags=(-DCMAKE_BUILD_TYPE=Debug -DTAVO_SANITIZE=ON -DTAVO_WERROR=ON)
  ctest_args=(-L unit)
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:${ASAN_OPTIONS:-}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
fi

jobs=$(nproc)
cmake -S . -B "$build" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build" -j "$jobs" "${targets[@]}"
# How many server-backed test programs run at once (see tests/CMakeLists.txt).
server_slots=${TAVO_SERVER_TESTS:-4}
# The slots go to ctest as its resource file.
slots_file="$PWD/$build/cloud-servers.json"
printf '{"version":{"major":1,"minor":0},"local":[{"cloud_servers":[{"id":"0","slots":%d}]}]}\n' \
  "$server_slots" >"$slots_file"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --resource-spec-file "$slots_file" "${ctest_args[@]}"
