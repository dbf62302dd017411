#!/usr/bin/env bash
# Runs a command with the given zoneinfo file as /etc/localtime, in a mount namespace of its own:
# Wine takes the machine's zone from there. Not root: exits 77 (skipped), or fails in CI.
#   in_zone.sh /usr/share/zoneinfo/Europe/Berlin command...
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    echo "needs root for a mount namespace" >&2
    [ -n "${CI:-}" ] && exit 1
    exit 77
fi
zone="$1"
shift
exec unshare --mount bash -c 'mount --bind "$0" /etc/localtime && exec "$@"' "$zone" "$@"
