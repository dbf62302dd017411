#!/bin/sh
# The release is reproducible: reprotest builds the last commit twice with scripts/release.sh, in
# other folders, with another time, time zone, locale, umask, home, path, host name, kernel
# version, processor count and directory order, and compares dist/ byte for byte, showing
# diffoscope's report of any difference. Both builds must also equal DIST_DIR, the release made
# in the repository itself.
#   reproducible_release.sh REPOSITORY DIST_DIR
set -eu
. "$(dirname "$0")/lib.sh"
require_tools git reprotest diffoscope disorderfs faketime
repository=$1
dist=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A fresh clone: the commit alone, none of the repository's build folders.
git clone -q --no-local "$repository" "$work/source"
# Another user is left out: the release is built as root, as it installs what it needs.
reprotest --vary=-user_group --store-dir "$work/artifacts" \
    -c scripts/release.sh "$work/source" 'dist/*' || fail "the two builds differ"

for build in control experiment-1; do
    built=$work/artifacts/$build/source-root/dist
    diffoscope --exclude-directory-metadata=yes "$dist" "$built" ||
        fail "the $build build differs from $dist"
done
echo "reproducible: two more builds of $(git -C "$repository" rev-parse --short HEAD) equal $dist"
