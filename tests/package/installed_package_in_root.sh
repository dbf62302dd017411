#!/usr/bin/env bash
# The steps of installed_package.sh that install the package, run in its Debian root as root of it
# (in_debian_root), from /srv/work, where installed_package.sh has put the release's source package
# and package, the previous version's package, lib.sh and this script: the previous version
# installed with apt, then upgraded by autopkgtest (its null runner: this root is the testbed)
# which runs the source package's debian/tests against the installed program; the account, man,
# the purge, and an account of the program's name that is no system account.
#   installed_package_in_root.sh VERSION PREVIOUS ARCH [TEST...]   (default: every test)
set -eu
shopt -s inherit_errexit  # set -e holds in command substitutions too
. /srv/work/lib.sh
version=$1 previous=$2 arch=$3
shift 3
tests=${*:-end-to-end memory}
cd /srv/work
export DEBIAN_FRONTEND=noninteractive
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
# The root as it was made: no clocksync, no account of its name, services refused.
! installed clocksync || fail "the Debian root has clocksync installed already"
! getent passwd _clocksync >/dev/null && ! getent group _clocksync >/dev/null ||
    fail "the Debian root has an account or group _clocksync already"
[ -x /usr/sbin/policy-rc.d ] && ! /usr/sbin/policy-rc.d chrony start ||
    fail "the Debian root would start services (no refusing /usr/sbin/policy-rc.d)"
# man takes the page of the language that the locale of its messages names, once that locale exists.
locale -a | grep -qix 'zh_CN\.utf-\?8' || fail "the Debian root has no zh_CN.UTF-8 locale"

apt-get install -y -qq "./clocksync_${previous}_$arch.deb" >/dev/null ||
    fail "apt cannot install clocksync $previous"
account_before=$(getent passwd _clocksync) || fail "clocksync $previous made no account _clocksync"
group_before=$(getent group _clocksync) || fail "clocksync $previous made no group _clocksync"

# autopkgtest installs what the tests depend on from the root's own packages: the root has no
# network, and holds them all already. So its apt is left no archive to reach (on this run's layer
# of the root): each time autopkgtest resets the testbed's apt, it would find none, wait 15 s and
# try again. The tests need a machine of their own (isolation-machine: they make namespaces); this
# root, entered in namespaces of its own, is one, which Debian 13's null runner no longer assumes of
# its testbed.
rm -f /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
: >/etc/apt/sources.list
status=0
# shellcheck disable=SC2046  # one test a word
autopkgtest --no-built-binaries --ignore-restrictions=isolation-machine --output-dir results \
    $(printf -- '--test-name=%s ' $tests) "clocksync_$version.dsc" \
    "clocksync_${version}_$arch.deb" -- null >autopkgtest.log 2>&1 || status=$?
cat autopkgtest.log >&2
[ "$status" -eq 0 ] || fail "autopkgtest (exit status $status): $(cat results/summary 2>/dev/null)"
for test in $tests; do
    grep -qE "^$test +PASS" results/summary || fail "autopkgtest: $test did not pass: $(cat results/summary)"
done
grep -E '^== |tests passed, ' autopkgtest.log
[ "$(dpkg-query -W -f='${Version}' clocksync)" = "$version" ] ||
    fail "autopkgtest did not upgrade clocksync $previous to $version"
[ "$(getent passwd _clocksync)" = "$account_before" ] &&
    [ "$(getent group _clocksync)" = "$group_before" ] ||
    fail "the upgrade changed the account: $account_before → $(getent passwd _clocksync)"
echo "the upgrade from $previous kept the account ($account_before)"

installed clocksync || fail "autopkgtest did not install clocksync"
files=$(dpkg-query -L clocksync)
[ "$(command -v clocksync)" = /usr/sbin/clocksync ] || fail "clocksync is not /usr/sbin/clocksync"
# The program's own account: a system account of its own group, without a home or a shell.
account=$(getent passwd _clocksync) || fail "the package made no account _clocksync"
uid=$(printf '%s\n' "$account" | cut -d: -f3)
gid=$(getent group _clocksync | cut -d: -f3)
[ -n "$gid" ] || fail "the package made no group _clocksync"
[ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] || fail "_clocksync is no system account: $account"
[ "$account" = "_clocksync:x:$uid:$gid::/nonexistent:/usr/sbin/nologin" ] ||
    fail "_clocksync is not as the package makes it: $account"
[ "$(man -w clocksync)" = /usr/share/man/man8/clocksync.8.gz ] || fail "man does not find the page"
in_chinese() { env -u LC_ALL -u LC_MESSAGES -u LANGUAGE LANG=zh_CN.UTF-8 "$@"; }
[ "$(in_chinese man -w clocksync)" = /usr/share/man/zh_CN/man8/clocksync.8.gz ] ||
    fail "man does not find the Chinese page for LANG=zh_CN.UTF-8"
in_chinese MANWIDTH=80 man clocksync 2>/dev/null | grep -qx '名称' ||
    fail "LANG=zh_CN.UTF-8 man clocksync does not show the Chinese page"

apt-get purge -y -qq clocksync >/dev/null || fail "apt cannot purge clocksync"
if dpkg-query -W -f='${Status}' clocksync 2>/dev/null | grep -q "installed"; then
    fail "clocksync is still installed after the purge"
fi
getent passwd _clocksync >/dev/null && fail "the purge left the account _clocksync"
getent group _clocksync >/dev/null && fail "the purge left the group _clocksync"
# Every file is gone; a folder stays only while another package owns it.
printf '%s\n' "$files" | grep -vx '/\.' | while read -r path; do
    if [ -d "$path" ]; then
        dpkg-query -S "$path" >/dev/null 2>&1 || fail "the purge left $path"
    elif [ -e "$path" ] || [ -L "$path" ]; then
        fail "the purge left $path"
    fi
done
echo "man found both pages, and the purge left no file and no account"

# An account of the program's name that is not the program's own, a person's or a system account
# in the shadow group: the installation stops in the postinst, saying what to do, and goes on once
# that is done.
for make_account in "useradd --no-create-home --shell /usr/sbin/nologin --user-group" \
    "useradd --system --no-create-home --shell /usr/sbin/nologin --gid shadow"; do
    $make_account _clocksync
    status=0
    dpkg -i "clocksync_${version}_$arch.deb" >foreign-account.log 2>&1 || status=$?
    [ "$status" -ne 0 ] || fail "clocksync installs beside an account _clocksync of $make_account"
    grep -q 'then finish the installation' foreign-account.log &&
        grep -qF 'dpkg --configure clocksync' foreign-account.log ||
        fail "the failed postinst does not say what to do: $(cat foreign-account.log)"
    userdel _clocksync
    dpkg --configure clocksync >/dev/null || fail "dpkg --configure fails once the account is gone"
    getent passwd _clocksync | grep -q ':/nonexistent:/usr/sbin/nologin$' ||
        fail "dpkg --configure made no system account: $(getent passwd _clocksync)"
    apt-get purge -y -qq clocksync >/dev/null || fail "apt cannot purge clocksync"
done
echo "an account _clocksync that is not the program's own stops the installation with what to do"
