#!/usr/bin/env bash
# The Debian package as a user has it, tested as Debian's CI tests a package, in a Debian 12 root of
# the test's own and then in a Debian 13 one (debian_root.sh: made once in the build folder, each run on a throwaway layer of
# it, in namespaces of its own and without the right to set the clock). There the previous version
# (the same source, built here with a lower version) is installed with apt; then autopkgtest (its
# null runner, the root being the testbed) upgrades it to this one and runs the source package's
# debian/tests, the end-to-end and memory suites built from that source against the root's
# /usr/sbin/clocksync (each in namespaces of its own, without the right to set the clock). The
# upgrade kept the program's account, with its ids; man finds its page (the Chinese one for a
# Chinese locale), and a purge leaves none of its files and no account behind. An account of the
# same name that is no system account stops the installation with a message that says what to do
# (installed_package_in_root.sh). This machine keeps its accounts and groups byte for byte, and
# dpkg here never hears of clocksync. The packages for the other architectures, which cannot be
# installed here, are held against it by their contents and fields.
#   installed_package.sh DSC DEB ROOT_DIR
set -eu
shopt -s inherit_errexit  # set -e holds in command substitutions too
here=$(dirname "$0")
. "$here/lib.sh"
. "$here/debian_root.sh"
require_tools dpkg-buildpackage dpkg-deb dpkg-source flock mmdebstrap pivot_root setpriv unshare
[ "$(id -u)" -eq 0 ] || cannot_run_here "the Debian root of this check needs root"
dsc=$(realpath "$1")
deb=$(realpath "$2")
root=$3
bash "$here/foreign_packages.sh" "$deb"

# What this check must leave as it is on this machine: the account and group _clocksync (none,
# unless the machine had them), and dpkg's record of clocksync and of autopkgtest's package of test
# dependencies. (scripts/test.sh holds the whole of /etc/passwd and /etc/group against its start.)
machine_state() {
    for file in /etc/passwd /etc/group /etc/shadow /etc/gshadow; do
        grep -H '^_clocksync:' "$file" 2>/dev/null || true
    done
    dpkg-query -W -f='${binary:Package} ${Version} ${db:Status-Abbrev}\n' 2>/dev/null |
        grep -E '^(clocksync|autopkgtest-satdep)[: ]' || true
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
machine_state >"$work/machine-before"

dpkg-source -x "$dsc" "$work/source" >/dev/null 2>&1 || fail "dpkg-source cannot unpack $dsc"
depends=$(awk '/^#/ { next } /^Depends:/ { on = 1; sub(/^Depends:/, "") } /^[^ ]/ && !/^Depends:/ { on = 0 }
    on { gsub(/,/, " "); print }' "$work/source/debian/tests/control" | tr ' ' '\n' | grep -vx '@' |
    grep . || true)
[ -n "$depends" ] || fail "debian/tests/control names no test dependency"
# The root holds what the tests depend on, autopkgtest, dpkg-source, man and the Chinese locale,
# and the package's own dependency; nothing is downloaded while the check runs.
root_packages="adduser autopkgtest dpkg-dev locales-all man-db mount passwd $depends"

# The previous version: this source with a lower version, built without its tests in the release's
# Debian 12 root, as the release is (scripts/in-release-root.sh).
version=$(dpkg-deb -f "$deb" Version)
previous=$version~previous
arch=$(dpkg-deb -f "$deb" Architecture)
sed -i "1s/($version)/($previous)/" "$work/source/debian/changelog"
(cd "$work" && DEB_BUILD_OPTIONS=nocheck "$here/../../scripts/in-release-root.sh" \
    bash -c 'cd source && dpkg-buildpackage -b -us -uc -Pnocheck') \
    >"$work/previous.log" 2>&1 || { tail -n 30 "$work/previous.log" >&2; fail "cannot build $previous"; }

# What the root gets: the release's source package and package, the previous one, and the steps.
# The steps in a Debian 12 root, then in a Debian 13 one, to which Debian 12's users upgrade. In
# the Debian 13 root the end-to-end suite alone: Debian 13's valgrind (3.24) reports the lookup's
# close_range over descriptors closed already as a second close, and the lookup fails under it.
status=0
for suite in bookworm trixie; do
    suite_root=$root tests=
    [ "$suite" = bookworm ] || { suite_root=$root/$suite tests=end-to-end; }
    # shellcheck disable=SC2086  # one package a word
    make_debian_root "$suite_root" $root_packages
    share=$work/share-$suite
    mkdir "$share"
    for file in "$dsc" $(awk '/^Files:/ { on = 1; next } /^[^ ]/ { on = 0 } on { print $3 }' "$dsc"); do
        case $file in /*) ;; *) file=$(dirname "$dsc")/$file ;; esac
        cp "$file" "$share/"
    done
    cp "$deb" "$work/clocksync_${previous}_$arch.deb" "$here/lib.sh" \
        "$here/installed_package_in_root.sh" "$share/"
    echo "== in the Debian root of $suite"
    in_debian_root "$suite_root" "$work/run-$suite" "$share" \
        bash /srv/work/installed_package_in_root.sh "$version" "$previous" "$arch" $tests || status=$?
    [ "$status" -eq 0 ] || break
done

# This machine as it was, whatever the root's steps did.
machine_state >"$work/machine-after"
cmp -s "$work/machine-before" "$work/machine-after" ||
    fail "this machine's accounts or dpkg's record of clocksync changed:
$(diff "$work/machine-before" "$work/machine-after" | grep '^[<>]' | cut -c1-120)"
[ "$status" -eq 0 ] || exit "$status"
echo "autopkgtest passed against the upgraded package in the Debian 12 and 13 roots of $root, man found its pages, a purge left no trace there, and this machine has no clocksync, no account and no record of them"
