#!/usr/bin/env bash
# What scripts/linked-code.sh makes of a link map: the release's notices and the .deb's
# Static-Built-Using field come from it, and a library without a notice must stop the release.
# Read against the program's own link map (MAP, from this build) and against maps made here.
#   linked_code.sh REPOSITORY MAP
set -eu
shopt -s inherit_errexit  # set -e holds in command substitutions too
. "$(dirname "$0")/lib.sh"
require_tools dpkg-query g++ realpath
linked=$1/scripts/linked-code.sh
map=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The program links libstdc++ in: the package and source that the compiler's own libstdc++.a
# comes from are the ones named.
libstdcxx=$(realpath "$(g++ -print-file-name=libstdc++.a)")
owner=$(dpkg-query -S "$libstdcxx" | sed 's/:.*//')
source=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' "$owner")
"$linked" files "$map" >"$work/files" 2>&1 ||
    { cat "$work/files" >&2; fail "linked-code.sh files fails"; }
grep -qxF "$owner $libstdcxx" "$work/files" ||
    fail "the map's libstdc++.a is not listed: $(cat "$work/files")"
if grep -q '\.so' "$work/files"; then fail "a shared library is listed as linked in"; fi
built_using=$("$linked" static-built-using "$map")
case ", $built_using, " in
*", $source, "*) ;;
*) fail "Static-Built-Using is \"$built_using\", without $source" ;;
esac
"$linked" notices "$map" >"$work/notices"
grep -qxF "$owner $(dpkg-query -W -f='${Version}' "$owner")" "$work/notices" ||
    fail "the notices have no section for $owner"
grep -q "GCC RUNTIME LIBRARY EXCEPTION" "$work/notices" ||
    fail "the notices do not hold the copyright file of $owner"

# Where /usr/share/doc is left out (dpkg's path-exclude in chroots and images), the field is made
# all the same, as it needs no copyright file; the notices, which do, are refused. The folder is
# hidden in a mount namespace of this check's own.
if [ "$(id -u)" -eq 0 ]; then
    own_mounts="unshare --mount"
else
    own_mounts="unshare --mount --map-root-user"
fi
$own_mounts true 2>/dev/null || cannot_run_here "no mount namespace can be made here ($own_mounts)"
without_docs() {  # REQUEST
    $own_mounts bash -c 'mount -t tmpfs none /usr/share/doc && exec "$0" "$1" "$2"' "$linked" "$1" "$map"
}
without_docs static-built-using >"$work/no-docs" 2>&1 ||
    fail "without /usr/share/doc, linked-code.sh static-built-using fails: $(cat "$work/no-docs")"
[ "$(cat "$work/no-docs")" = "$built_using" ] ||
    fail "without /usr/share/doc, Static-Built-Using is \"$(cat "$work/no-docs")\""
if without_docs notices >"$work/no-docs" 2>&1; then
    fail "without /usr/share/doc, linked-code.sh makes notices without the copyright files"
fi
grep -qE "is linked in, but its package [^ ]+ has no /usr/share/doc/[^ ]+/copyright$" "$work/no-docs" ||
    fail "without /usr/share/doc, not the message: $(cat "$work/no-docs")"

# ld writes the map's headings in the builder's language: the same map with them in French names
# the same files.
sed -e 's/^Archive member included to satisfy reference by file (symbol)$/Membre d.archive inclus/' \
    -e 's/^Discarded input sections$/Sections d.entrée éliminées/' "$map" >"$work/french.map"
! grep -q "^Archive member included" "$work/french.map" || fail "the headings were not translated"
"$linked" files "$work/french.map" | cmp -s - "$work/files" ||
    fail "a map with its headings in French names other files"

# A map of the same link plus an archive from outside any package, as a library built by hand
# would be: refused, naming it.
mkdir "$work/lib"
cp "$libstdcxx" "$work/lib/libextra.a"
sed -e "/^Archive member included/a $work/lib/libextra.a(extra.o)" \
    -e "/^LOAD .*libstdc++.a$/a LOAD $work/lib/libextra.a" "$map" >"$work/unowned.map"
for request in files notices static-built-using; do
    if "$linked" $request "$work/unowned.map" >/dev/null 2>"$work/refused.log"; then
        fail "linked-code.sh $request accepts a linked library that no package owns"
    fi
    grep -qF "$work/lib/libextra.a is linked in, but no installed Debian package owns it" \
        "$work/refused.log" || fail "$request: not the message: $(cat "$work/refused.log")"
done
# The build's own objects and archives (relative paths) need no notice.
printf '%s\n' "Archive member included to satisfy reference by file (symbol)" "" \
    "libclocksync_core.a(run.cpp.o)" "LOAD CMakeFiles/clocksync.dir/main.cpp.o" >"$work/own.map"
if "$linked" files "$work/own.map" >/dev/null 2>&1; then
    fail "a map of the build's own files alone is taken for a link map with libraries"
fi
echo "linked-code.sh names $owner ($source) from the link map and refuses an unowned library"
