#!/usr/bin/env bash
# The release's build record, in the format of Debian's .buildinfo files: every file of the
# release with its checksums, the commit it was built from, and the exact version of every Debian
# package the builds used. Those are found, not listed by hand: the compilers and tools that CMake
# chose and the programs each compiler runs, the headers the compilers read (their dependency
# files), what the linkers read (their link maps), and the tools release.sh and Debian's package
# build run.
#   buildinfo.sh DIST_DIR COMMIT BUILD_DIR...    (after release.sh built; each CMake build folder)
# Writes DIST_DIR/clocksync_<version>_<build architecture>.buildinfo. Nothing in it depends on
# the folder, time, locale or machine of the build but the Debian packages installed.
set -euo pipefail
export LC_ALL=C.UTF-8

stop() {
    echo "buildinfo: $*" >&2
    exit 1
}

[ $# -ge 3 ] || stop "usage: buildinfo.sh DIST_DIR COMMIT BUILD_DIR..."
dist=$1
commit=$2
shift 2
builds=("$@")
version=$(sed -n 's/^project(clocksync VERSION \([0-9.]*\) .*/\1/p' "$(dirname "$0")/../CMakeLists.txt")
build_arch=$(dpkg --print-architecture)
record=$dist/clocksync_${version}_${build_arch}.buildinfo

# The release's files: whatever release.sh put in dist/, but the sums over them and this record.
mapfile -t released < <(cd "$dist" && find . -maxdepth 1 -type f ! -name SHA256SUMS \
    ! -name 'SHA256SUMS.*' ! -name '*.buildinfo' -printf '%P\n' | sort)
[ ${#released[@]} -gt 0 ] || stop "$dist holds no release"
mapfile -t debs < <(printf '%s\n' "${released[@]}" | grep '\.deb$' || true)

programs_used() {
    # The compilers of each build, then what each runs: the compiler proper, assembler, linker.
    for build in "${builds[@]}"; do
        sed -n 's/^set(CMAKE_[A-Z]*_COMPILER "\(\/[^"]*\)")$/\1/p' \
            "$build"/CMakeFiles/*/CMake*Compiler.cmake
    done | sort -u | while read -r compiler; do
        echo "$compiler"
        [[ $compiler == *windres ]] && continue
        for program in cc1plus cc1 collect2 as ld; do
            found=$("$compiler" -print-prog-name=$program)
            [[ $found == /* ]] || found=$(command -v "$found" || true)
            [ -n "$found" ] && echo "$found"
        done
    done
    for build in "${builds[@]}"; do
        sed -n 's/^CMAKE_\(AR\|RANLIB\|LINKER\|STRIP\|OBJCOPY\|MAKE_PROGRAM\|COMMAND\):[A-Z]*=\(\/.*\)$/\2/p' \
            "$build/CMakeCache.txt"
    done
    # Debian's package build: dpkg-buildpackage, debhelper and what it runs (dwz compresses the
    # debug symbols, objcopy and strip split them off), the compressors of the packages and the
    # source package.
    for tool in bash sh git tar gzip xz zip perl make dpkg-buildpackage dpkg-source dpkg-deb \
        dpkg-gencontrol dpkg-shlibdeps dpkg-parsechangelog dh dh_strip_nondeterminism dwz \
        objcopy strip md5sum sha256sum sed; do
        command -v "$tool" || true
    done
}

files_read() {
    # Headers: the compilers' dependency files name each one read.
    find "${builds[@]}" -name '*.d' -path '*/CMakeFiles/*' -exec cat {} + | tr ' \\' '\n\n' |
        grep '^/usr/' || true
    # Libraries, objects and linker scripts: every file that a link map names.
    for build in "${builds[@]}"; do
        sed -n 's/^LOAD \(\/.*\)$/\1/p; s/^\(\/[^(]*\.a\)(.*/\1/p' "$build/clocksync.map"
    done
}

# dpkg knows a file by the path it installed, which may run through a symbolic link (/lib on a
# merged /usr) or end in one (an alternative): the path, its target and, below /usr, the same
# path without it are asked for.
owning_packages() {
    { programs_used; files_read; } | sort -u | while read -r path; do
        for known in "$(realpath -s -m "$path")" "$(realpath -e "$path" 2>/dev/null || true)"; do
            [ -n "$known" ] || continue
            echo "$known"
            [[ $known == /usr/* ]] && echo "${known#/usr}"
        done
    done | sort -u | xargs -d '\n' dpkg-query -S -- 2>/dev/null |
        sed -n 's/^\([^:, ]*\)\(:[a-z0-9]*\)\?: .*/\1/p' | sort -u || true
}

checksums() {  # checksums PROGRAM
    for file in "${released[@]}"; do
        echo " $($1 "$dist/$file" | cut -d' ' -f1) $(stat -c %s "$dist/$file") $file"
    done
}

mapfile -t packages < <(owning_packages)
[ ${#packages[@]} -gt 0 ] || stop "no Debian package found for the tools of the builds"
binaries=$(for deb in "${debs[@]}"; do dpkg-deb -f "$dist/$deb" Package; done | sort -u |
    paste -sd' ')
architectures=$(for deb in "${debs[@]}"; do dpkg-deb -f "$dist/$deb" Architecture; done |
    sort -u | paste -sd' ')
# As in Debian's own records, "source" when the source package is part of it.
printf '%s\n' "${released[@]}" | grep -q '\.dsc$' && architectures="source $architectures"
{
    echo "Format: 1.0"
    echo "Source: clocksync"
    echo "Binary: $binaries"
    echo "Architecture: $architectures"
    echo "Version: $version"
    echo "Git-Commit: $commit"
    echo "Checksums-Md5:"
    checksums md5sum
    echo "Checksums-Sha1:"
    checksums sha1sum
    echo "Checksums-Sha256:"
    checksums sha256sum
    echo "Build-Origin: $(dpkg-vendor --query Vendor)"
    echo "Build-Architecture: $build_arch"
    echo "Build-Date: $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
    echo "Installed-Build-Depends:"
    for package in "${packages[@]}"; do
        dpkg-query -W -f='${binary:Package} (= ${Version})\n' "$package" | sed 's/:[a-z0-9]* (/ (/'
    done | sort -u | sed '$!s/$/,/; s/^/ /'
    echo "Environment:"
    echo " SOURCE_DATE_EPOCH=\"$SOURCE_DATE_EPOCH\""
} >"$record"
echo "${record##*/}"
