#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked
# gnome-keyring Secret Service, so that the keychain tests reach a real
# Secret Service on a machine without a desktop session (CI runs as root with
# no session bus). The keyring files live in a throw-away folder; the user's
# own keyrings are never touched.
#
#   scripts/with-secret-service.sh ctest -R keychain
#
# Without dbus-run-session or gnome-keyring-daemon the command runs as it is
# (the Secret Service tests then skip).
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 command [args...]" >&2
  exit 2
fi

if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  echo "with-secret-service: dbus-run-session or gnome-keyring-daemon missing; running without a Secret Service" >&2
  exec "$@"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/palvren-secret-service.XXXXXX")
chmod 700 "$scratch"
cleanup() { rm -rf "$scratch"; }
trap cleanup EXIT

mkdir -p "$scratch/data" "$scratch/runtime" "$scratch/config" "$scratch/cache"
chmod 700 "$scratch/runtime"

# The inner shell starts the daemon (it forks into the background and exits
# with the bus), unlocks a fresh login keyring with a throw-away password,
# waits until the daemon owns the Secret Service name (so that the bus does
# not activate a second, locked instance) and then runs the command; its exit
# status is the script's.
XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/runtime" \
XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache" \
  dbus-run-session -- sh -c '
    printf %s palvren-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
    i=0
    while [ $i -lt 50 ]; do
      if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
           org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
        break
      fi
      sleep 0.1
      i=$((i + 1))
    done
    exec "$@"' with-secret-service "$@"
