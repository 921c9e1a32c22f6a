#!/bin/sh
# Runs a command in a private D-Bus session that holds an unlocked Secret
# Service: gnome-keyring, with its keyrings in a temporary folder, never the
# user's. With an empty password the daemon would ask a prompter, which hangs
# without a desktop; "test" makes and unlocks the "login" keyring at once. The
# daemon ends with the session; the command's exit status is the script's.
#
#   keyring_session.sh COMMAND [ARGUMENT...]
set -eu

keyrings=$(mktemp -d "${TMPDIR:-/tmp}/zelmar-keyring-XXXXXX")
mkdir -m 700 "$keyrings/run"
status=0
dbus-run-session -- sh -c '
    set -eu
    keyrings=$1
    shift
    printf test | HOME="$keyrings" XDG_DATA_HOME="$keyrings/share" XDG_RUNTIME_DIR="$keyrings/run" \
        gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
    # The command must find the daemon on the bus: a Secret Service call made
    # before would start another one through D-Bus activation, in the real home.
    tries=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
        tries=$((tries + 1))
        if [ "$tries" -ge 200 ]; then
            echo "keyring_session.sh: gnome-keyring-daemon did not come up" >&2
            exit 1
        fi
        sleep 0.05
    done
    exec "$@"' sh "$keyrings" "$@" || status=$?
rm -rf "$keyrings"
exit "$status"
