#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer configurations, and runs every test
# label in the first and the unit and integration labels in the second. Exits non-zero on failure.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_missing_packages

configure_and_build "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
configure_and_build "$ASAN_DIR" -DCMAKE_BUILD_TYPE=Debug -DPINDREL_SANITIZE=ON -DPINDREL_BUILD_BENCH=OFF

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
RETRIED=()

# run_tests DIR LABELS: runs the tests of those labels in DIR. Integration and end-to-end tests run
# real servers and programs side by side; one of those that fails under that load is run once
# more, and only a failure that repeats fails the run. A unit test is never retried: a unit test
# that fails only sometimes is a race or a test that depends on timing, and must be seen.
run_tests() {
  local dir=$1 labels=$2
  local failed_log="$dir/Testing/Temporary/LastTestsFailed.log"
  rm -f "$failed_log"
  if ctest --test-dir "$dir" -L "$labels" -j "$JOBS" --output-on-failure --no-tests=error; then
    return 0
  fi
  [ -f "$failed_log" ] || return 1  # ctest itself failed, not a test
  local unit_names
  unit_names=$(ctest --test-dir "$dir" -N -L '^unit$' | sed -n 's/^ *Test *#[0-9]*: //p')
  local name unit_failed=() retry=()
  while IFS=: read -r _ name; do
    if grep -qxF -- "$name" <<<"$unit_names"; then unit_failed+=("$name"); else retry+=("$name"); fi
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
      if grep -qxF -- "$name" <<<"$still"; then
        echo "Failed twice: $name"
      else
        RETRIED+=("$(basename "$dir"): $name")
      fi
    done
  fi
  return $rc
}

echo "== tests: all labels =="
run_tests "$BUILD_DIR" 'unit|integration|e2e' || status=1
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer: unit and integration =="
run_tests "$ASAN_DIR" 'unit|integration' || status=1

if [ ${#RETRIED[@]} -gt 0 ]; then
  echo "== passed only when run a second time (${#RETRIED[@]}) =="
  printf '  %s\n' "${RETRIED[@]}"
fi
exit $status
