#!/usr/bin/env bash
# Run in the release's Debian 12 root by reproducible_release.sh: the build record RECORD names the
# toolchain installed here, each package at its version here: the compilers release.sh runs, what
# they run and link in, and the tools that make the package and the zip.
#   toolchain_in_record.sh REPOSITORY RECORD
set -eu
shopt -s inherit_errexit  # set -e holds in command substitutions too
. "$(dirname "$0")/lib.sh"
repository=$1
record=$2
package_of() {  # FILE: as dpkg knows it, maybe without /usr on a merged /usr
    file=$(realpath "$1")
    dpkg-query -S "$file" 2>/dev/null || dpkg-query -S "${file#/usr}" 2>/dev/null ||
        fail "no Debian package owns $1 ($file)"
}
# The Windows programs' compilers: x64 and x86, one toolchain file each.
mingw_compilers=$(sed -n 's/^set(mingw_triplet \(.*\))$/\1-g++-posix/p' \
    "$repository"/cmake/mingw-w64-*.cmake)
[ "$(echo "$mingw_compilers" | wc -w)" -eq 2 ] || fail "not two Windows toolchains: $mingw_compilers"
used=""
for compiler in c++ $mingw_compilers; do
    path=$(command -v "$compiler") || fail "no $compiler here"
    used="$used $path $("$path" -print-prog-name=cc1plus) $("$path" -print-file-name=libstdc++.a)"
    used="$used $("$path" -print-file-name=libgcc.a)"
    # A Windows program's start-up object.
    case $compiler in *mingw*) used="$used $("$path" -print-file-name=crt2.o)" ;; esac
    for program in as ld; do
        found=$("$path" -print-prog-name=$program)
        case $found in /*) ;; *) found=$(command -v "$found") ;; esac
        used="$used $found"
    done
done
used="$used $(command -v cmake dpkg-deb zip)"
for file in $used; do
    package=$(package_of "$file" | sed -n '1s/^\([^:]*\).*/\1/p')
    line=" $package (= $(dpkg-query -W -f='${Version}' "$package"))"
    grep -qxF "$line," "$record" || grep -qxF "$line" "$record" ||
        fail "the build record does not name$line, which gives $file"
done
