#!/bin/sh
# Runs a command with the given zoneinfo file as /etc/localtime, in a mount namespace of its own:
# Wine takes the machine's zone from there. Exits 77 (skipped) when not root.
#   in_zone.sh /usr/share/zoneinfo/Europe/Berlin command...
[ "$(id -u)" -eq 0 ] || exit 77
zone="$1"
shift
exec unshare --mount sh -c 'mount --bind "$0" /etc/localtime && exec "$@"' "$zone" "$@"
