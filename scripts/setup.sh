#!/usr/bin/env bash
# Installs every Debian package that the build, the program and the tests need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
    # build
    build-essential cmake ninja-build pkg-config git
    libgtest-dev libgmock-dev
    nlohmann-json3-dev libfmt-dev libicu-dev libbrotli-dev brotli
    libgcrypt20-dev libssl-dev nettle-dev
    # the HTTP client: libsoup 3 with GLib's TLS and proxy modules, and the
    # desktop's proxy settings that the GNOME module (and its tests) read
    libsoup-3.0-dev glib-networking gsettings-desktop-schemas
    libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libnotify-dev
    libpcsclite-dev libcups2-dev
    # running without a display, and the tests' real peers
    xvfb xauth dbus dbus-x11 at-spi2-core gnome-keyring gcr libsecret-tools
    pcscd vsmartcard-vpcd cups cups-client cups-bsd minisign
    xdotool
    nodejs python3 curl procps psmisc
)

# `setup.sh --fuzz` adds the compiler of the fuzz build (ZELMAR_FUZZ): clang 14
# cannot read libstdc++ 12's <expected>, clang 19 can; libFuzzer and the
# sanitizers' run-time come with libclang-rt.
if [ "${1:-}" = "--fuzz" ]; then
    packages+=(clang-19 libclang-rt-19-dev lld-19)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    sudo=sudo
else
    sudo=
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
