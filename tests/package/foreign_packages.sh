#!/usr/bin/env bash
# The packages for the other architectures beside DEB, which this machine cannot install: the same
# files with the same modes and owners (the binary aside, whose size differs), the same control
# fields but for the architecture, the size, the C library version that Depends names and the
# compiler runtime that Static-Built-Using names (deb_checks checks it against that architecture's
# compiler), and the packaged program built for the architecture in the package's name.
#   foreign_packages.sh DEB
set -eu
shopt -s inherit_errexit  # set -e holds in command substitutions too
. "$(dirname "$0")/lib.sh"
require_tools dpkg-deb
deb=$1
native=$(dpkg-deb -f "$deb" Architecture)

# Mode, owner and path of every entry; the binary's size is its own on each architecture.
layout() { dpkg-deb -c "$1" | awk '{ print $1, $2, ($6 == "./usr/sbin/clocksync" ? "-" : $3), $6 }'; }
# The control fields that must not depend on the architecture.
fields() {
    dpkg-deb -f "$1" | grep -vE '^(Architecture|Installed-Size|Depends|Static-Built-Using):'
    dpkg-deb -f "$1" Depends | sed 's/(>= [0-9.]*)/(>= VERSION)/'
}

expected_layout=$(layout "$deb")
expected_fields=$(fields "$deb")
found=0
for other in "$(dirname "$deb")"/clocksync_*.deb; do
    arch=$(dpkg-deb -f "$other" Architecture)
    [ "$arch" != "$native" ] || continue
    found=$((found + 1))
    [ "$(layout "$other")" = "$expected_layout" ] || fail "$other has other files than $deb"
    [ "$(fields "$other")" = "$expected_fields" ] || fail "$other has other control fields"
    dpkg-deb -I "$other" | grep -qE '^ *[0-9]+ bytes, +[0-9]+ lines +md5sums *$' ||
        fail "$other has no md5sums"
    echo "$(basename "$other"): the files and fields of $(basename "$deb"), for $arch"
done
[ "$found" -gt 0 ] || fail "no package for another architecture beside $deb"
