#!/usr/bin/env bash
# Installs what is missing, builds, and starts pindrel-recorder with the given arguments.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_missing_packages
configure_and_build "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec "$BUILD_DIR/src/app/pindrel-recorder" "$@"
