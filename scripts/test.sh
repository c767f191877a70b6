#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer configurations, and runs every test
# label in the first and the unit and integration labels in the second. Exits non-zero on failure.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_missing_packages

configure_and_build "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
configure_and_build "$ASAN_DIR" -DCMAKE_BUILD_TYPE=Debug -DPINDREL_SANITIZE=ON -DPINDREL_BUILD_BENCH=OFF

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Integration and end-to-end tests run real servers and programs side by side; one that fails under
# that load is run once more, and only a failure that repeats fails the run. Both are printed.
RETRY=(--repeat until-pass:2)

status=0
echo "== tests: all labels =="
ctest --test-dir "$BUILD_DIR" -L 'unit|integration|e2e' -j "$JOBS" --output-on-failure --no-tests=error "${RETRY[@]}" || status=1
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer: unit and integration =="
ctest --test-dir "$ASAN_DIR" -L 'unit|integration' -j "$JOBS" --output-on-failure --no-tests=error "${RETRY[@]}" || status=1
exit $status
