#!/usr/bin/env bash
# The source package built as a Debian builder would, with and without Debian's build options
# (DEB_BUILD_OPTIONS), from the release's .dsc:
# - noopt (with nocheck): every compile line of the program takes -O0 last, and no fortification,
#   which needs optimisation;
# - no option: the program's compile lines take dpkg-buildflags' -O2 last and -D_FORTIFY_SOURCE
#   once, without NDEBUG; dh_auto_test runs the suites labelled offline and they pass, and the build
#   links nothing else that they do not run; and the package is byte for byte the release's, built
#   with nocheck: testing changes nothing in it;
# - the same as a user (nobody, when this runs as root), as builders build a package that needs no
#   root, in a CI job (CI=true): the tests pass, a case that needs root named as skipped, and the
#   packages are the release's too;
# - noddebs, and noautodbgsym, which debhelper takes alike: no -dbgsym package, and clocksync's
#   Installed-Size and Static-Built-Using as without.
# Each build is made in the release's Debian 12 root (scripts/in-release-root.sh), as the release
# was: the toolchain is the release's, whatever this machine runs.
#   build_options.sh DIST_DIR
set -eu
shopt -s inherit_errexit  # set -e holds in command substitutions too
. "$(dirname "$0")/lib.sh"
if [ -z "${CLOCKSYNC_IN_RELEASE_ROOT:-}" ]; then
    dist=$(realpath "$1")
    exec "$(dirname "$0")/../../scripts/in-release-root.sh" env CLOCKSYNC_IN_RELEASE_ROOT=1 \
        bash "$(realpath "$0")" "$dist"
fi
require_tools dpkg-buildpackage dpkg-source dh cmake g++
dist=$(realpath "$1")
dsc=$(find "$dist" -maxdepth 1 -name '*.dsc')
[ -n "$dsc" ] || fail "no source package in $dist"
arch=$(dpkg --print-architecture)
version=$(sed -n 's/^Version: //p' "$dsc")
# The release's own time stamp, which its build record names: the packages then match.
SOURCE_DATE_EPOCH=$(sed -n 's/^ SOURCE_DATE_EPOCH="\([0-9]*\)"$/\1/p' "$dist"/*.buildinfo)
[ -n "$SOURCE_DATE_EPOCH" ] || fail "the release's build record names no SOURCE_DATE_EPOCH"
export SOURCE_DATE_EPOCH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
unset CC CXX CFLAGS CXXFLAGS CPPFLAGS LDFLAGS DEB_BUILD_PROFILES
export XDG_CONFIG_HOME="$work/no-user-settings"

builder=
build() {  # NAME DEB_BUILD_OPTIONS [dpkg-buildpackage option...], as $builder
    name=$1 options=$2
    shift 2
    mkdir "$work/$name"
    dpkg-source -x "$dsc" "$work/$name/clocksync-$version" >/dev/null
    if [ -n "$builder" ] && [ "$(id -u)" -eq 0 ]; then
        chown -R nobody:nogroup "$work/$name"
    fi
    status=0
    # shellcheck disable=SC2086  # the builder's command, a word an argument
    (cd "$work/$name/clocksync-$version" &&
        DEB_BUILD_OPTIONS=$options $builder dpkg-buildpackage -b -us -uc "$@") \
        >"$work/$name.log" 2>&1 || status=$?
    [ "$status" -eq 0 ] || { tail -n 40 "$work/$name.log" >&2; fail "the $name build fails"; }
    # The compile lines of the program's own sources, each with its -O and -D options in order.
    grep -E '^/usr/bin/c\+\+ .* -c [^ ]*/src/[^ ]*\.cpp$' "$work/$name.log" |
        tr ' ' '\n' | grep -E '^-O|^-D(_FORTIFY_SOURCE|NDEBUG)|^-c$' |
        awk '/^-c$/ { print line; line = ""; next } { line = line " " $0 }' >"$work/$name.flags"
    [ -s "$work/$name.flags" ] || fail "the $name build shows no compile line of the program"
}

build noopt "noopt nocheck" -Pnocheck
if grep -v ' -O0$' "$work/noopt.flags" | grep -q .; then
    fail "with noopt, compile lines take another optimisation after -O0:
$(grep -v ' -O0$' "$work/noopt.flags" | sort -u)"
fi
! grep -q _FORTIFY_SOURCE "$work/noopt.flags" || fail "with noopt, calls are still fortified"
echo "noopt: every compile line of the program ends in -O0, unfortified"

tests_passed() {  # NAME
    log=$work/$1.log
    grep -qE '^100% tests passed, 0 tests failed out of [1-9]' "$log" ||
        fail "in the $1 build, dh_auto_test ran no tests, or not all passed"
    # The unit tests by their cases' names (CTest runs each case of theirs on its own).
    for suite in DecodeReply RunSequence platform_tests install_layout; do
        grep -qE "Test +#[0-9]+: ${suite}[ .]" "$log" || fail "in the $1 build, dh_auto_test did not run $suite"
    done
    grep -qE "Test +#[0-9]+: platform_tests \.+ +Passed" "$log" ||
        fail "in the $1 build, platform_tests did not pass: $(grep -E 'Test +#[0-9]+: platform_tests' "$log")"
    # Every program and module linked is the package's or one that a test runs.
    sed -n 's/^\[ *[0-9]*%\] Linking CXX \(executable\|shared module\) //p' "$log" |
        while read -r output; do
            [ "$output" = clocksync ] || grep -qE "^[0-9]+: Test command: .*/$output(\"| |\$)" "$log" ||
                fail "the $1 build links $output, which none of its tests runs"
        done
    grep -E '^100% tests passed' "$log"
}

same_as_release() {  # NAME
    for package in clocksync clocksync-dbgsym; do
        deb=${package}_${version}_$arch.deb
        cmp -s "$work/$1/$deb" "$dist/$deb" ||
            fail "$deb of the $1 build, with its tests, differs from the release's, built with nocheck"
    done
}

build plain ""
# dpkg-buildflags' flags, -O2 then -D_FORTIFY_SOURCE=2, and nothing after them; no NDEBUG.
if grep -vxF ' -O2 -D_FORTIFY_SOURCE=2' "$work/plain.flags" | grep -q .; then
    fail "compile lines are not -O2 with _FORTIFY_SOURCE once, as dpkg-buildflags gives them:
$(grep -vxF ' -O2 -D_FORTIFY_SOURCE=2' "$work/plain.flags" | sort -u)"
fi
echo "no option: every compile line of the program takes -O2 and -D_FORTIFY_SOURCE=2 once"
tests_passed plain
for suite in query_tests program_tests rights_tests; do
    ! grep -qE "Test +#[0-9]+: $suite " "$work/plain.log" ||
        fail "dh_auto_test ran $suite, which needs root and namespaces"
done
same_as_release plain
echo "the packages built with their tests are the release's, byte for byte"

# A user's build: here the refused clock change cannot run, the right to set the clock being in
# its bounding set, which only root can drop; where no process has that right, it runs.
if [ "$(id -u)" -eq 0 ]; then
    mkdir "$work/home"
    chown nobody:nogroup "$work/home"
    builder="setpriv --reuid=nobody --regid=nogroup --clear-groups env CI=true HOME=$work/home"
else
    builder="env CI=true"
fi
build user ""
builder=
tests_passed user
grep -E '^[0-9]+: \[ +(SKIPPED|OK) +\] SystemClock\.ARefusalIsAFailure \(' "$work/user.log" ||
    fail "the user's build does not name SystemClock.ARefusalIsAFailure as skipped or passed"
same_as_release user
echo "built by a user with CI=true, the tests pass and the packages are the release's"

size=$(dpkg-deb -f "$work/plain/clocksync_${version}_$arch.deb" Installed-Size)
built_using=$(dpkg-deb -f "$work/plain/clocksync_${version}_$arch.deb" Static-Built-Using)
for option in noddebs noautodbgsym; do
    build "$option" "$option nocheck" -Pnocheck
    [ ! -e "$work/$option/clocksync-dbgsym_${version}_$arch.deb" ] ||
        fail "with $option, a -dbgsym package is made"
    deb=$work/$option/clocksync_${version}_$arch.deb
    [ "$(dpkg-deb -f "$deb" Installed-Size)" = "$size" ] ||
        fail "with $option, Installed-Size is $(dpkg-deb -f "$deb" Installed-Size), not $size as without"
    [ "$(dpkg-deb -f "$deb" Static-Built-Using)" = "$built_using" ] ||
        fail "with $option, Static-Built-Using is \"$(dpkg-deb -f "$deb" Static-Built-Using)\""
done
echo "with noddebs or noautodbgsym: no -dbgsym package, Installed-Size $size as without"
