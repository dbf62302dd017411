#!/bin/sh
# What a user downloads: SHA256SUMS verifies every file of the release, the source package, the
# Debian packages (amd64, arm64, armhf) with their debug symbols and the build record included;
# the zip holds the .exe and its texts, which Notepad on Windows 7 shows right (CRLF line ends, the
# README and the notices in UTF-8 with a BOM), and the notices of the libraries linked in.
#   release_files.sh DIST_DIR VERSION
set -eu
. "$(dirname "$0")/lib.sh"
require_tools sha256sum unzip
dist=$1
version=$2
debs=""
for arch in amd64 arm64 armhf; do
    debs="$debs clocksync_${version}_$arch.deb clocksync-dbgsym_${version}_$arch.deb"
done
zip=clocksync-${version}-windows-x64.zip
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$dist" && sha256sum --strict -c SHA256SUMS) || fail "SHA256SUMS does not verify"
listed=$(awk '{ print $2 }' "$dist/SHA256SUMS" | LC_ALL=C sort | tr '\n' ' ')
present=$(cd "$dist" && find . -maxdepth 1 -type f ! -name 'SHA256SUMS*' -printf '%P\n' |
    LC_ALL=C sort | tr '\n' ' ')
[ "$listed" = "$present" ] || fail "SHA256SUMS lists \"$listed\", the release holds \"$present\""
buildinfo=clocksync_${version}_$(dpkg --print-architecture).buildinfo
for file in "$zip" $debs "$buildinfo" "clocksync_$version.dsc" "clocksync_$version.tar.xz"; do
    case " $listed" in *" $file "*) ;; *) fail "SHA256SUMS does not list $file" ;; esac
done
# The build record names each other file of the release with its sums.
for file in $listed; do
    [ "$file" = "$buildinfo" ] && continue
    grep -qxF " $(sha256sum "$dist/$file" | cut -d' ' -f1) $(stat -c %s "$dist/$file") $file" \
        "$dist/$buildinfo" || fail "$buildinfo does not give the SHA-256 and size of $file"
done

unzip -q "$dist/$zip" -d "$work"
contents=$(cd "$work" && find . | LC_ALL=C sort | tr '\n' ' ')
[ "$contents" = ". ./LICENSE.txt ./README.txt ./THIRD-PARTY-NOTICES.txt ./clocksync.exe " ] ||
    fail "the zip holds: $contents"

for text in README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt; do
    # Every line ends in CR LF: no LF without its CR before it.
    if tr -d '\r' <"$work/$text" | cmp -s - "$work/$text"; then
        fail "$text has no CR LF line ends"
    fi
    [ "$(grep -c '' "$work/$text")" = "$(grep -c "$(printf '\r')\$" "$work/$text")" ] ||
        fail "$text has a line that does not end in CR LF"
done
for text in README.txt THIRD-PARTY-NOTICES.txt; do
    [ "$(head -c 3 "$work/$text" | od -An -tx1 | tr -d ' ')" = efbbbf ] ||
        fail "$text does not start with a UTF-8 byte-order mark"
    iconv -f UTF-8 -t UTF-16 "$work/$text" >/dev/null || fail "$text is not UTF-8"
done
for words in "使用方法" "How to use it" "clocksync $version" "SHA256SUMS" "按 Enter 关闭窗口" \
    "数字签名" "Digital Signatures" "THIRD-PARTY-NOTICES.txt" "三种结果" "The three outcomes" \
    "Administrators" "not from the download page" "不是下载页面" "docs/verifying.md" \
    "or giving up the right to change the system time" "未能放弃“更改系统时间”的特权"; do
    grep -qF "$words" "$work/README.txt" || fail "README.txt does not say \"$words\""
done
grep -q "MIT License" "$work/LICENSE.txt" || fail "LICENSE.txt is not the MIT license"
# The notices of what the linker put in: mingw-w64's runtime (ZPL-2.1, and winpthreads' own terms)
# and GCC's runtime libraries (with the GCC Runtime Library Exception), each with the archive it
# came from. That every linked library has one is checked as the release is made (linked-code.sh).
for words in "libmingwex.a" "libpthread.a" "libstdc++.a" "libgcc.a" "libssp.a" "License: ZPL-2.1" \
    "mingw-w64-libraries/winpthreads/" "GCC RUNTIME LIBRARY EXCEPTION"; do
    grep -qF "$words" "$work/THIRD-PARTY-NOTICES.txt" || fail "THIRD-PARTY-NOTICES.txt does not hold \"$words\""
done
echo "$listed verify; the zip holds the .exe, its texts and notices as Windows reads them"
