#!/usr/bin/env bash
# The release is reproducible: reprotest builds the last commit twice with scripts/release.sh, in
# other folders, with another time, time zone, locale, umask, home, path, host name, kernel
# version, processor count and directory order, and compares dist/ byte for byte, showing
# diffoscope's report of any difference. Both builds must also equal DIST_DIR, the release made
# in the repository itself, whose build record must name the toolchain installed here and whose
# source package must hold the commit.
#   reproducible_release.sh REPOSITORY DIST_DIR
set -eu
shopt -s inherit_errexit  # set -e holds in command substitutions too
. "$(dirname "$0")/lib.sh"
require_tools git reprotest diffoscope disorderfs faketime dpkg-query realpath
repository=$1
dist=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Every build of the release below in the same Debian 12 root, the repository's.
export CLOCKSYNC_RELEASE_ROOT="${CLOCKSYNC_RELEASE_ROOT:-$(realpath "$repository")/build/release-root}"

# The build record names the commit and the toolchain of the release's Debian 12 root, where
# release.sh builds (scripts/in-release-root.sh), each package at the version installed there.
record=$(find "$dist" -maxdepth 1 -name '*.buildinfo')
[ -n "$record" ] || fail "$dist has no .buildinfo"
grep -qx "Git-Commit: $(git -C "$repository" rev-parse HEAD)" "$record" ||
    fail "the build record does not name the commit $(git -C "$repository" rev-parse HEAD)"
"$repository/scripts/in-release-root.sh" bash "$(realpath "$(dirname "$0")")/toolchain_in_record.sh" \
    "$repository" "$record" || fail "the build record does not name the release root's toolchain"
echo "the build record names the commit and the toolchain of the release root"

# The source package holds the commit, its executable files executable, and nothing else but git's
# own files, which dpkg-source leaves out of any package.
require_tools dpkg-source tar diff
dpkg-source -x "$(find "$dist" -maxdepth 1 -name '*.dsc')" "$work/unpacked" >/dev/null 2>&1 ||
    fail "dpkg-source cannot unpack the source package"
mkdir "$work/commit"
git -C "$repository" archive HEAD | tar -x -C "$work/commit"
find "$work/commit" -name '.git*' -delete
diff -r "$work/commit" "$work/unpacked" >&2 || fail "the source package is not the commit"
executables() { (cd "$1" && find . -type f -perm -u+x | LC_ALL=C sort); }
[ "$(executables "$work/commit")" = "$(executables "$work/unpacked")" ] ||
    fail "the source package's executable files are not the commit's"
echo "the source package holds the commit"

# A fresh clone: the commit alone, none of the repository's build folders.
git clone -q --no-local "$repository" "$work/source"
# Another user is left out: reprotest needs accounts set up for it; signed_release builds the
# release as a user who is not root.
reprotest --vary=-user_group --store-dir "$work/artifacts" \
    -c scripts/release.sh "$work/source" 'dist/*' || fail "the two builds differ"

for build in control experiment-1; do
    built=$work/artifacts/$build/source-root/dist
    diffoscope --exclude-directory-metadata=yes "$dist" "$built" ||
        fail "the $build build differs from $dist"
done
echo "reproducible: two more builds of $(git -C "$repository" rev-parse --short HEAD) equal $dist"
