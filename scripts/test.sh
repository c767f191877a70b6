#!/usr/bin/env bash
# Installs what is missing, builds the normal, the AddressSanitizer and the ThreadSanitizer
# configurations and, where clang's fuzzer is available, the clang one (fuzz harnesses and the
# lock analysis); runs every test label in the first, the unit and integration labels in the two
# sanitizer builds, and each fuzz harness for a few seconds. Exits non-zero on failure.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_missing_packages

configure_and_build "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
configure_and_build "$ASAN_DIR" -DCMAKE_BUILD_TYPE=Debug -DPINDREL_SANITIZE=ON -DPINDREL_BUILD_BENCH=OFF
configure_and_build "$TSAN_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPINDREL_TSAN=ON -DPINDREL_BUILD_BENCH=OFF
fuzz=0
if clang_fuzzer_available; then
  # Clang also checks the lock annotations here (-Wthread-safety, as an error).
  configure_and_build "$FUZZ_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DPINDREL_FUZZ=ON -DPINDREL_BUILD_TESTS=OFF -DPINDREL_BUILD_BENCH=OFF
  fuzz=1
else
  echo "clang with libFuzzer is not installed: the fuzz harnesses and the lock analysis are left out"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The system libraries that the build cannot instrument are suppressed by that file; a report
# makes the test's process end with status 66.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0 second_deadlock_stack=1 suppressions=$ROOT/tests/sanitizers/tsan.supp}

status=0
RETRIED=()

# run_tests DIR LABELS: runs the tests of those labels in DIR. Integration and end-to-end tests run
# real servers and programs side by side; one of those that fails under that load is run once
# more, and only a failure that repeats fails the run. A unit test that fails is never retried: a
# unit test that fails only sometimes is a race or a test that depends on timing, and must be
# seen. A unit test that timed out is run once more, though: ctest measures its limit on the
# wall clock from its own loop, so when ctest itself is held up (a machine out of memory stalls
# everything for minutes) it reports tests that ended long before as timed out. A unit test that
# really hangs times out again.
run_tests() {
  local dir=$1 labels=$2
  local failed_log="$dir/Testing/Temporary/LastTestsFailed.log"
  local output="$dir/Testing/Temporary/test-sh-output.log"
  rm -f "$failed_log"
  mkdir -p "$(dirname "$output")"
  if ctest --test-dir "$dir" -L "$labels" -j "$JOBS" --output-on-failure --no-tests=error | tee "$output"; then
    return 0
  fi
  [ -f "$failed_log" ] || return 1  # ctest itself failed, not a test
  local unit_names timed_out
  unit_names=$(ctest --test-dir "$dir" -N -L '^unit$' | sed -n 's/^ *Test *#[0-9]*: //p')
  # ctest's closing list: "  <number> - <name> (Timeout)".
  timed_out=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Timeout)$/\1/p' "$output")
  local name unit_failed=() retry=()
  while IFS=: read -r _ name; do
    if grep -qxF -- "$name" <<<"$unit_names" && ! grep -qxF -- "$name" <<<"$timed_out"; then
      unit_failed+=("$name")
    else
      retry+=("$name")
    fi
  done <"$failed_log"
  local rc=0
  if [ ${#unit_failed[@]} -gt 0 ]; then
    printf 'Unit test failed (not retried): %s\n' "${unit_failed[@]}"
    rc=1
  fi
  if [ ${#retry[@]} -gt 0 ]; then
    printf 'Running once more: %s\n' "${retry[@]}"
    local pattern
    pattern=$(printf '%s\n' "${retry[@]}" | sed 's/[][\.*^$+?(){}|]/\\&/g' | paste -sd'|')
    rm -f "$failed_log"
    ctest --test-dir "$dir" -R "^($pattern)\$" -j "$JOBS" --output-on-failure || rc=1
    local still=""
    [ -f "$failed_log" ] && still=$(sed 's/^[0-9]*://' "$failed_log")
    for name in "${retry[@]}"; do
      local how=""
      grep -qxF -- "$name" <<<"$timed_out" && how=" (timed out the first time)"
      if grep -qxF -- "$name" <<<"$still"; then
        echo "Failed twice: $name$how"
      else
        RETRIED+=("$(basename "$dir"): $name$how")
      fi
    done
  fi
  return $rc
}

echo "== tests: all labels =="
run_tests "$BUILD_DIR" 'unit|integration|e2e' || status=1
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer: unit and integration =="
run_tests "$ASAN_DIR" 'unit|integration' || status=1
echo "== tests under ThreadSanitizer: unit and integration =="
run_tests "$TSAN_DIR" 'unit|integration' || status=1
if [ $fuzz -eq 1 ]; then
  echo "== fuzz harnesses, from their seed corpora =="
  ctest --test-dir "$FUZZ_DIR" -L fuzz -j "$JOBS" --output-on-failure --no-tests=error || status=1
fi

if [ ${#RETRIED[@]} -gt 0 ]; then
  echo "== passed only when run a second time (${#RETRIED[@]}) =="
  printf '  %s\n' "${RETRIED[@]}"
fi
exit $status
