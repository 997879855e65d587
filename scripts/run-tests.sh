#!/usr/bin/env bash
# Builds the Dev tree and runs every test, the end-to-end runs beside the
# rest of the build:
#
#   scripts/run-tests.sh <build dir> <jobs>
#
# The end-to-end runs ("e2e") are minutes of real audio against the loopback
# backend and mostly wait. Their programs (and the executable they start) are
# built first; the runs then start, at a lower CPU priority, while the other
# test programs build, and the rest of the suite runs once everything is
# built. Every test runs with the network guard on, inside a private D-Bus
# session with a Secret Service.
set -euo pipefail
build=$1
jobs=$2
root=$(cd "$(dirname "$0")/.." && pwd)
start=$(date +%s)
stamp() { echo "test: $* after $(( $(date +%s) - start ))s"; }
ctest_in_tree() {
  (cd "$build" && PALVREN_TEST_NETWORK_GUARD=1 "$root/scripts/with-secret-service.sh" \
     ctest --output-on-failure -j "$jobs" --timeout 300 "$@")
}

e2e_targets=()
if grep -q '^build e2e_test:' "$build/build.ninja"; then
  e2e_targets=(e2e_test e2e_road_test)
fi

e2e=
if [ ${#e2e_targets[@]} -gt 0 ]; then
  cmake --build "$build" -j "$jobs" --target "${e2e_targets[@]}"
  stamp "end-to-end programs built"
  nice -n 10 bash -c "$(declare -f ctest_in_tree); build='$build' root='$root' jobs='$jobs'; ctest_in_tree -L e2e" \
    > "$build/e2e-tests.log" 2>&1 &
  e2e=$!
  trap '[ -n "$e2e" ] && kill "$e2e" 2>/dev/null || true' EXIT
fi

cmake --build "$build" -j "$jobs"
stamp "build done"
status=0
ctest_in_tree -LE e2e || status=$?
stamp "tests but the end-to-end runs done (exit $status)"

if [ -n "$e2e" ]; then
  e2e_status=0
  wait "$e2e" || e2e_status=$?
  e2e=
  cat "$build/e2e-tests.log"
  stamp "end-to-end runs done (exit $e2e_status)"
  [ "$e2e_status" -eq 0 ] || status=$e2e_status
fi
exit "$status"
