#!/usr/bin/env bash
# What a user downloads: SHA256SUMS verifies every file of the release, the source package, the
# Debian packages (amd64, arm64, armhf) with their debug symbols and the build record included;
# each Windows zip (x64 and x86) holds its .exe and its texts, which Notepad on Windows 7 shows
# right (CRLF line ends, the README and the notices in UTF-8 with a BOM), and the notices of the
# libraries linked in; the README tells, in both languages, how to check the sum on any Windows,
# what to try on a failure and what to do when the time is wrong again after a restart.
#   release_files.sh DIST_DIR VERSION
set -eu
shopt -s inherit_errexit  # set -e holds in command substitutions too
. "$(dirname "$0")/lib.sh"
require_tools sha256sum unzip
dist=$1
version=$2
debs=""
for arch in amd64 arm64 armhf; do
    debs="$debs clocksync_${version}_$arch.deb clocksync-dbgsym_${version}_$arch.deb"
done
zip=clocksync-${version}-windows-x64.zip
x86_zip=clocksync-${version}-windows-x86.zip
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$dist" && sha256sum --strict -c SHA256SUMS) || fail "SHA256SUMS does not verify"
listed=$(awk '{ print $2 }' "$dist/SHA256SUMS" | LC_ALL=C sort | tr '\n' ' ')
present=$(cd "$dist" && find . -maxdepth 1 -type f ! -name 'SHA256SUMS*' -printf '%P\n' |
    LC_ALL=C sort | tr '\n' ' ')
[ "$listed" = "$present" ] || fail "SHA256SUMS lists \"$listed\", the release holds \"$present\""
buildinfo=clocksync_${version}_$(dpkg --print-architecture).buildinfo
for file in "$zip" "$x86_zip" $debs "$buildinfo" "clocksync_$version.dsc" \
    "clocksync_$version.tar.xz"; do
    case " $listed" in *" $file "*) ;; *) fail "SHA256SUMS does not list $file" ;; esac
done
# The build record names each other file of the release with its sums.
for file in $listed; do
    [ "$file" = "$buildinfo" ] && continue
    grep -qxF " $(sha256sum "$dist/$file" | cut -d' ' -f1) $(stat -c %s "$dist/$file") $file" \
        "$dist/$buildinfo" || fail "$buildinfo does not give the SHA-256 and size of $file"
done

# Each zip's members, and its texts as Notepad reads them.
zip_holds_the_exe_and_its_texts() {  # ZIP FOLDER: unpacked there
    unzip -q "$dist/$1" -d "$2"
    contents=$(cd "$2" && find . | LC_ALL=C sort | tr '\n' ' ')
    [ "$contents" = ". ./LICENSE.txt ./README.txt ./THIRD-PARTY-NOTICES.txt ./clocksync.exe " ] ||
        fail "$1 holds: $contents"
    for text in README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt; do
        # Every line ends in CR LF: no LF without its CR before it.
        if tr -d '\r' <"$2/$text" | cmp -s - "$2/$text"; then
            fail "$text in $1 has no CR LF line ends"
        fi
        [ "$(grep -c '' "$2/$text")" = "$(grep -c "$(printf '\r')\$" "$2/$text")" ] ||
            fail "$text in $1 has a line that does not end in CR LF"
    done
    for text in README.txt THIRD-PARTY-NOTICES.txt; do
        [ "$(head -c 3 "$2/$text" | od -An -tx1 | tr -d ' ')" = efbbbf ] ||
            fail "$text in $1 does not start with a UTF-8 byte-order mark"
        iconv -f UTF-8 -t UTF-16 "$2/$text" >/dev/null || fail "$text in $1 is not UTF-8"
    done
}
zip_holds_the_exe_and_its_texts "$zip" "$work"
zip_holds_the_exe_and_its_texts "$x86_zip" "$work/x86"
for words in "使用方法" "How to use it" "clocksync $version" "SHA256SUMS" "按 Enter 关闭窗口" \
    "数字签名" "Digital Signatures" "THIRD-PARTY-NOTICES.txt" "三种结果" "The three outcomes" \
    "Administrators" "not from the download page" "不是下载页面" "docs/verifying.md" \
    "or giving up the right to change the system time" '未能放弃“更改系统时间”的特权' \
    "只校准到整秒" "to the whole second: the fraction" "按本机的时区设置显示" \
    "在保存 zip 文件的文件夹中打开命令窗口" "Open a command window in the folder the zip was saved to" \
    "SHA256SUMS 中 zip 文件那一行" "on the zip's line in SHA256SUMS" "比较时不区分" \
    "Upper or lower case does not matter"; do
    grep -qF "$words" "$work/README.txt" || fail "README.txt does not say \"$words\""
done
# What a user in mainland China needs to find there: which Windows the .exe runs on, how to open
# SHA256SUMS, Windows 7's warning for a download, what security software may do, that another network
# is all that gets past a blocked port, and the one exception to the ten seconds. The causes of the
# failure line do not name administrator rights, without which the program never starts.
for words in "系统类型" '"System type"' "记事本" "Notepad" "打开文件的安全警告窗口" \
    "Open File - Security Warning" "360安全卫士、火绒、腾讯电脑管家" "(腾讯电脑管家)" "只能换一个网络" \
    "another network is the only remedy" "只有 Windows 7 例外" "except on Windows 7" \
    "360 Safe Guard" "cd Desktop" "360 浏览器和 QQ 浏览器常把文件保存到桌面" \
    "360 and QQ browsers often save to the desktop"; do
    grep -qF -- "$words" "$work/README.txt" || fail "README.txt does not say \"$words\""
done
for words in "未获得管理员权限" "no administrator rights"; do
    ! grep -qF "$words" "$work/README.txt" || fail "README.txt names \"$words\" as a cause of failure"
done
# Facts a user acts on: This PC is 这台电脑 on Chinese Windows 8.1 and 此电脑 from Windows 10 on;
# Windows 7's download warning says the publisher could not be verified only for an unsigned
# copy, and asks whether to run a signed one, naming its publisher (its Chinese title and question,
# which no one here has seen on a Chinese Windows 7, described rather than quoted); SmartScreen
# judges reputation, and may stop a newly signed copy too; the signature's details are a button of
# the Digital Signatures tab, for the signature selected in its list; SHA256SUMS.asc is verified on
# Windows with Gpg4win, as docs/verifying.md, in English, shows. Windows 11 has no 32-bit edition,
# and XP and Vista are not supported.
for words in "Windows 8.1 中是" '“这台电脑”，Windows 10 和 11 中是“此电脑”' "询问是否运行此文件" \
    "并列出" '未签名的则显示“无法验证发布者”' 'For a signed clocksync.exe it asks' \
    '"Do you want to run this file?" and names the publisher' \
    'unsigned one it says "The publisher could not be verified"' "可以用 Gpg4win" \
    "（Windows 版的 GnuPG）验证 SHA256SUMS.asc，步骤见 docs/verifying.md" \
    "Gpg4win (GnuPG for Windows)" "docs/verifying.md shows the steps" "英文文档" \
    "它判断的是文件的信誉，而不只是签名" "it judges a file's reputation, not only its signature" \
    "在签名列表中选中" "select the signature in that tab's list" \
    "Windows 11（只有 64 位版本）" "Windows 11 (which is" "不支持 Windows XP 和 Vista" \
    "not Windows XP or Vista"; do
    grep -qF -- "$words" "$work/README.txt" || fail "README.txt does not say \"$words\""
done
for words in '8.1 及更新版本中是“此电脑”' '窗口：“无法验证发布者”' '“打开文件 - 安全警告”' \
    '“是否要运行此文件?”' "Windows 7、8、8.1、10 或 11" "Windows 7, 8, 8.1, 10 or 11" \
    "360 Total Security" "点击" "点的是"; do
    ! grep -qF -- "$words" "$work/README.txt" || fail "README.txt still says \"$words\""
done
# The sum's step works on every Windows: certutil, in each language, beside PowerShell's own.
certutil="certutil -hashfile $zip SHA256"
[ "$(grep -cF "$certutil" "$work/README.txt")" = 2 ] ||
    fail "README.txt does not give \"$certutil\" in both languages"
# What to try when a run fails, in each language in the order to try it: the network, the
# elevation prompt, a network that blocks the port, a web proxy, security software, the time zone,
# once more. The
# first is the section's heading, a line of its own.
in_order() {  # PHRASE...
    missing=$(awk 'BEGIN { n = ARGC - 2; for (k = 1; k <= n; k++) p[k] = ARGV[k + 1]; ARGC = 2; i = 1 }
        { sub(/\r$/, "") }
        i == 1 && $0 == p[1] { i = 2; next }
        i > 1 { while (i <= n && index($0, p[i])) i++ }
        END { if (i <= n) print p[i] }' "$work/README.txt" "$@")
    [ "$missing" != "$1" ] || fail "README.txt has no section \"$1\""
    [ -z "$missing" ] || fail "README.txt's \"$1\" does not say \"$missing\" in its place"
}
in_order "校准失败时怎么办" "确认电脑已经联网" "HTTPS 网页会" '单击的是“是”' "确认网络没有拦截时间查询" \
    "只能通过代理服务器上网" "检查安全软件（例如" '“时钟、语言和区域”' "再运行一次"
in_order "When it fails" "The computer is online" "HTTPS pages fail instead" 'answered "Yes"' \
    "The network lets the question through" "only through a proxy" "No security software" \
    "Clock, Language, and Region" "Run it again"
# When the time is wrong again after a restart: the battery, a PC that also starts Linux with the
# fix on each side, a task that runs it elevated at every logon, and that this was checked against
# Microsoft's documentation, not on Windows.
in_order "重启后时间又不准了" "CR2032 纽扣电池" "时间都差" "timedatectl set-local-rtc 1" \
    "reg add HKLM\\SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation /v RealTimeIsUniversal /t REG_DWORD /d 1 /f" \
    "/sc onlogon /rl highest /it /delay 0000:30" "窗口仍会等待用户按 Enter" \
    "schtasks /delete /tn clocksync" "以上步骤是对照 Microsoft" "没有在 Windows 上实际运行过"
in_order "When the time is wrong again after a restart" "CR2032 coin cell" "is 8 hours off" \
    "timedatectl set-local-rtc 1" \
    "reg add HKLM\\SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation /v RealTimeIsUniversal /t REG_DWORD /d 1 /f" \
    "/sc onlogon /rl highest /it /delay 0000:30" "The window still waits for Enter" \
    "schtasks /delete /tn clocksync" "checked against it, not run on Windows"
grep -q "MIT License" "$work/LICENSE.txt" || fail "LICENSE.txt is not the MIT license"
# The notices of what the linker put in: mingw-w64's runtime (ZPL-2.1, and winpthreads' own terms)
# and GCC's runtime libraries (with the GCC Runtime Library Exception), each with the archive it
# came from, and the Debian packages of that program's own processor. That every linked library has
# one is checked as the release is made (linked-code.sh).
for notices in "$work/THIRD-PARTY-NOTICES.txt x86-64" "$work/x86/THIRD-PARTY-NOTICES.txt i686"; do
    processor=${notices##* }
    notices=${notices% *}
    for words in "libmingwex.a" "libpthread.a" "libstdc++.a" "libgcc.a" \
        "License: ZPL-2.1" "mingw-w64-libraries/winpthreads/" "GCC RUNTIME LIBRARY EXCEPTION" \
        "mingw-w64-$processor-dev" "g++-mingw-w64-$processor-posix"; do
        grep -qF "$words" "$notices" || fail "$notices does not hold \"$words\""
    done
    # The stack protector is the program's own: libssp's set-up imports CryptoAPI functions that
    # Windows 7 forwards to a DLL searched for beside the .exe (docs/rights.md).
    ! tr -d '\r' <"$notices" | grep -qxF "  libssp.a" || fail "$notices lists libssp.a as linked in"
done
# The x86 zip's README is the x64 one, but for the zip whose sum it tells how to check; its licence
# is the same.
x64_name="clocksync-$version-windows-x64.zip"
x86_name="clocksync-$version-windows-x86.zip"
sed "s/$x64_name/$x86_name/g" "$work/README.txt" | cmp -s - "$work/x86/README.txt" ||
    fail "the x86 zip's README.txt is not the x64 one naming the x86 zip"
[ "$(grep -cF "certutil -hashfile $x86_name SHA256" "$work/x86/README.txt")" = 2 ] ||
    fail "the x86 zip's README.txt does not give its own sum's step in both languages"
cmp -s "$work/LICENSE.txt" "$work/x86/LICENSE.txt" || fail "the zips' LICENSE.txt differ"
echo "$listed verify; each zip holds its .exe, its texts and notices as Windows reads them"
