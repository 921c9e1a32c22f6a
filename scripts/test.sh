#!/usr/bin/env bash
# Runs every test of a build folder. Tests start their own peers (HTTP site,
# Xvfb, private D-Bus session); peers that must be system-wide start here.
set -euo pipefail
build=${1:-build/test}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export WEBKIT_DISABLE_DMABUF_RENDERER=1
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
