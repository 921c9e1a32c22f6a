#!/usr/bin/env bash
# Runs every test of a build folder. Tests start their own peers (HTTP site,
# Xvfb, private D-Bus session); peers that must be system-wide start here.
set -euo pipefail
build=${1:-build/test}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export WEBKIT_DISABLE_DMABUF_RENDERER=1

# pcscd is one per machine, run as root in the foreground; the card tests use
# it and its vpcd readers (under the CTest lock "pcscd"). Started here when it
# is not running, and ended afterwards: the pcscd of the pid file then, since
# a test may have restarted it.
if [ "$(id -u)" -ne 0 ]; then
    sudo=sudo
else
    sudo=
fi
pcscd_socket=/run/pcscd/pcscd.comm
pcscd_pid_file=/run/pcscd/pcscd.pid
pcscd_answers() {
    python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$pcscd_socket" 2>/dev/null
}
started_pcscd=
if ! pcscd_answers; then
    $sudo pcscd -f >"$build/pcscd.log" 2>&1 &
    started_pcscd=$!
    stop_pcscd() {
        local pid
        pid=$(tr -dc 0-9 <"$pcscd_pid_file" 2>/dev/null || true)
        local killed=
        for p in $started_pcscd $pid; do
            if [ "$(cat "/proc/$p/comm" 2>/dev/null)" = pcscd ]; then
                $sudo kill "$p" 2>/dev/null || true
                killed="$killed $p"
            fi
        done
        wait "$started_pcscd" 2>/dev/null || true
        # A pcscd that a test restarted is no child of ours: it is gone only
        # once its process is, so that a run right after this one does not
        # take the ending daemon for a running one.
        for _ in $(seq 200); do
            local alive=
            for p in $killed; do
                [ "$(cat "/proc/$p/comm" 2>/dev/null)" = pcscd ] && alive=1
            done
            [ -z "$alive" ] && ! pcscd_answers && break
            sleep 0.1
        done
    }
    trap stop_pcscd EXIT
    for _ in $(seq 200); do
        pcscd_answers && break
        sleep 0.1
    done
    pcscd_answers || { echo "pcscd did not start (see $build/pcscd.log)" >&2; exit 1; }
fi

ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
