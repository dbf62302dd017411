#!/usr/bin/env bash
# Makes a release in dist/: the Debian packages (amd64, arm64, armhf), the Windows download, the
# build record (.buildinfo) and SHA256SUMS over them all. It builds the last commit, exported from
# git into a fresh folder, with SOURCE_DATE_EPOCH taken from that commit: the same commit gives the
# same files, byte for byte, wherever and whenever it is built. Uncommitted changes are not part of
# a release.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
as_root "$@"
# The ARM packages are cross-built with Debian's cross compilers; their dependencies come from the
# symbols files of Debian's own libc6 for that architecture, installed beside this machine's.
add_architectures arm64 armhf
install_packages cmake make g++ git dpkg-dev zip xz-utils \
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
    g++-aarch64-linux-gnu g++-arm-linux-gnueabihf libc6:arm64 libc6:armhf

repo=$PWD
version=$(sed -n 's/^project(clocksync VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct HEAD)}
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    echo "Note: uncommitted changes are not in the release; it is built from $(git rev-parse \
--short HEAD)." >&2
fi

work=$repo/build/release-work
rm -rf "$work" dist
mkdir -p "$work/source" dist
commit=$(git rev-parse HEAD)
git archive --format=tar "$commit" | tar -x -C "$work/source"
cd "$work/source"

# The source packages whose code the linker copied in from static libraries (the GCC runtime),
# read from the build's link map, for the .deb's Static-Built-Using field.
static_built_using() {  # BUILD_DIR
    scripts/linked-code.sh static-built-using "$1/clocksync.map"
}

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

changelog_version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
if [ "$changelog_version" != "$version" ]; then
    echo "packaging/debian/changelog is at $changelog_version, the project at $version" >&2
    exit 1
fi

# The Debian package for one architecture: the Linux program built with the CMake preset given,
# installed as Debian lays a package out, in dist/clocksync_<version>_<arch>.deb.
#   build_deb ARCH PRESET
build_deb() {
    local arch=$1 preset=$2
    local triplet
    triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
    cmake --preset "$preset" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
    cmake --build --preset "$preset"
    local deb=$work/deb-$arch
    DESTDIR=$deb cmake --install "build/$preset" >/dev/null
    # Stripped as Debian's own tools strip, with the architecture's strip: no symbols, no compiler
    # notes, the build ID kept.
    "$triplet-strip" --remove-section=.comment --remove-section=.note "$deb/usr/sbin/clocksync"
    local docs=$deb/usr/share/doc/clocksync
    gzip -9n "$deb/usr/share/man/man8/clocksync.8"
    install -m 0644 packaging/debian/copyright "$docs/copyright"
    install -D -m 0644 packaging/debian/lintian-overrides "$deb/usr/share/lintian/overrides/clocksync"
    gzip -9n <packaging/debian/changelog >"$docs/changelog.gz"
    rm "$docs/LICENSE"  # the copyright file carries the license, as Debian's policy wants

    # The control file: Architecture "any" becomes this one, Depends what the binary needs of that
    # architecture's libraries, and Static-Built-Using the runtime its compiler linked in.
    local control=$work/debian-$arch built_using
    built_using=$(static_built_using "build/$preset")
    mkdir -p "$control/debian" "$deb/DEBIAN"
    cp packaging/debian/control packaging/debian/changelog "$control/debian/"
    (
        cd "$control"
        export DEB_HOST_ARCH=$arch
        dpkg-shlibdeps -Tdebian/substvars "$deb/usr/sbin/clocksync"
        dpkg-gencontrol -pclocksync -P"$deb" -Tdebian/substvars -f"$control/files" \
            -DStatic-Built-Using="$built_using"
    )
    # Nothing of the builder's settings may reach the files: names sort the same in every locale,
    # and every mode is set here whatever the umask.
    (cd "$deb" && find usr -type f | LC_ALL=C sort | xargs md5sum >DEBIAN/md5sums)
    find "$deb" -type d -exec chmod 0755 {} +
    find "$deb" -type f -exec chmod 0644 {} +
    chmod 0755 "$deb/usr/sbin/clocksync"
    # The maintainer scripts: the program's own account, made on configuration, gone on purge.
    install -m 0755 packaging/debian/postinst packaging/debian/postrm "$deb/DEBIAN/"
    dpkg-deb --root-owner-group -Zxz --build "$deb" "$repo/dist/clocksync_${version}_${arch}.deb"
}

build_deb amd64 app
build_deb arm64 arm64-app
build_deb armhf armhf-app

# The Windows program with its texts, side by side in one zip.
cmake --preset windows-app >/dev/null
cmake --build --preset windows-app
zip_root=$work/windows
cmake --install build/windows-app --prefix "$zip_root" >/dev/null
write_third_party_notices build/windows-app "$zip_root/THIRD-PARTY-NOTICES.txt"
files=(clocksync.exe README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt)
(
    cd "$zip_root"
    chmod 0644 "${files[@]}"
    chmod 0755 clocksync.exe
    touch -d "@$SOURCE_DATE_EPOCH" "${files[@]}"
    write_zip "$repo/dist/clocksync-${version}-windows-x64.zip" "${files[@]}"
)

# The build record, then the sums over every file of the release, the record included.
scripts/buildinfo.sh "$repo/dist" "$work/source" "$commit" >/dev/null
cd "$repo/dist"
find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort | xargs sha256sum \
    >SHA256SUMS
cat SHA256SUMS
