#!/usr/bin/env bash
# Makes a release in dist/: the source package, the Debian packages (amd64, arm64, armhf) with
# their debug symbols, the Windows downloads (x64 and x86), the build record (.buildinfo) and
# SHA256SUMS over them all. It builds the last commit, exported from git into a fresh folder, with
# SOURCE_DATE_EPOCH taken from that commit: the same commit gives the same files, byte for byte,
# wherever and whenever it is built. Uncommitted changes are not part of a release.
# It runs as its caller; sudo only installs what is missing (lib.sh) and makes the release's
# Debian 12 root the first time (scripts/in-release-root.sh), where the builds run: the packages
# and the zips are made with that root's toolchain, not this machine's.
#
# The Debian packages are made as Debian makes any package: dpkg-buildpackage builds the source
# package from the export, then each architecture's binary packages from that source package
# (debian/rules: dh with CMake), natively for amd64 and cross for the others.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
repo=$PWD
version=$(sed -n 's/^project(clocksync VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
work=$repo/build/release-work
source=$work/clocksync-$version

# Here, on this machine: the commit exported from git, its time as SOURCE_DATE_EPOCH; then the
# builds in the release's Debian 12 root (scripts/in-release-root.sh), whatever this machine runs.
if [ "${1:-}" != --in-release-root ]; then
    install_packages git mmdebstrap arch-test util-linux
    export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct HEAD)}
    if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
        echo "Note: uncommitted changes are not in the release; it is built from $(git rev-parse \
--short HEAD)." >&2
    fi
    commit=$(git rev-parse HEAD)
    rm -rf "$work" dist
    mkdir -p "$work" dist
    # The export as Debian names a source tree; modes as git records them, whatever the umask.
    mkdir -m 0755 "$source"
    git -c tar.umask=0022 archive --format=tar "$commit" | tar -x -p -C "$source"
    exec scripts/in-release-root.sh scripts/release.sh --in-release-root "$commit"
fi
commit=$2
changelog_version=$(dpkg-parsechangelog -S Version)
if [ "$changelog_version" != "$version" ]; then
    echo "debian/changelog is at $changelog_version, the project at $version" >&2
    exit 1
fi
# A builder's own settings would change the packages: compilers and flags from the shell, Debian's
# build options (nostrip, noopt, …), flag settings for dpkg-buildflags, in the environment or in
# its file in the home folder. A release is built without any of them.
unset CC CXX CFLAGS CXXFLAGS CPPFLAGS LDFLAGS DEB_BUILD_OPTIONS DEB_BUILD_PROFILES
mapfile -t flag_settings < <(compgen -e | grep -E '^DEB_[A-Z0-9_]+_(SET|STRIP|APPEND|PREPEND)$' || true)
[ ${#flag_settings[@]} -eq 0 ] || unset "${flag_settings[@]}"
export XDG_CONFIG_HOME=$work/no-user-settings HOME=$work/no-user-settings
cd "$source"

# The source package: clocksync_<version>.dsc and its tarball.
dpkg-buildpackage --build=source -us -uc
cp "$work/clocksync_$version.dsc" "$work/clocksync_$version.tar.xz" "$repo/dist/"

# Each architecture's packages, clocksync and clocksync-dbgsym, built from the source package in
# a folder of their own: build/release-work/<arch>/, where Debian's own .buildinfo and .changes of
# that build stay too. They are built with nocheck: the suites that a Debian build runs (those
# labelled offline) and all the others run from scripts/test.sh against this very release, and a
# build with them makes the same packages byte for byte (tests/package/build_options.sh).
build_debs() {  # ARCH
    local arch=$1
    local tree=$work/$arch/clocksync-$version
    mkdir -p "$work/$arch"
    dpkg-source -x "$work/clocksync_$version.dsc" "$tree" >/dev/null
    local host=()
    [ "$arch" = "$(dpkg --print-architecture)" ] || host=(--host-arch "$arch")
    (cd "$tree" && DEB_BUILD_OPTIONS=nocheck \
        dpkg-buildpackage --build=binary -us -uc -Jauto -Pnocheck "${host[@]}")
    cp "$work/$arch/clocksync_${version}_$arch.deb" \
        "$work/$arch/clocksync-dbgsym_${version}_$arch.deb" "$repo/dist/"
}
build_debs amd64
build_debs arm64
build_debs armhf

# The notices of every library the linker put into the .exe, their Debian copyright files whole,
# as Windows reads texts (UTF-8 with a byte-order mark, CRLF). linked-code.sh fails when a linked
# file has no notice to be found.
write_third_party_notices() {  # BUILD_DIR OUTPUT
    local notices
    notices=$(scripts/linked-code.sh notices "$1/clocksync.map")
    {
        printf '\xef\xbb\xbf'
        {
            printf '%s\n' "Third-party notices for clocksync.exe" "" \
                "clocksync.exe carries code of the libraries below besides its own (LICENSE.txt):" \
                "the C runtime and thread library of mingw-w64, and GCC's runtime libraries. The" \
                "linker put it in; for each Debian package it came from, the files taken from it" \
                "and that package's copyright file follow, as Debian ships it." ""
            printf '%s\n' "$notices"
        } | sed 's/$/\r/'
    } >"$2"
}

# Each Windows program with its texts, side by side in a zip of its own: the 64-bit one (x64) from
# the preset windows-app, the 32-bit one (x86) from windows-x86-app.
windows_builds=()
for arch in "${windows_architectures[@]}"; do
    preset=windows-app
    [ "$arch" = x64 ] || preset=windows-$arch-app
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    windows_builds+=("build/$preset")
    zip_root=$work/windows-$arch
    cmake --install "build/$preset" --prefix "$zip_root" >/dev/null
    write_third_party_notices "build/$preset" "$zip_root/THIRD-PARTY-NOTICES.txt"
    (
        cd "$zip_root"
        chmod 0644 "${windows_zip_members[@]}"
        chmod 0755 clocksync.exe
        touch -d "@$SOURCE_DATE_EPOCH" "${windows_zip_members[@]}"
        write_zip "$repo/dist/clocksync-${version}-windows-$arch.zip" "${windows_zip_members[@]}"
    )
done

# The build record, then the sums over every file of the release, the record included.
scripts/buildinfo.sh "$repo/dist" "$commit" "$work"/*/"clocksync-$version"/obj-* \
    "${windows_builds[@]}" >/dev/null
cd "$repo/dist"
find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort |
    xargs -d '\n' sha256sum -- >SHA256SUMS
cat SHA256SUMS
