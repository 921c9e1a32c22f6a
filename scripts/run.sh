#!/usr/bin/env bash
# Starts the program; on a machine without a display it runs under Xvfb.
set -euo pipefail
exe=$1; shift
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "no display found: starting the program under Xvfb" >&2
    export WEBKIT_DISABLE_DMABUF_RENDERER=1
    exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$exe" "$@"
fi
exec "$exe" "$@"
