# Shared by the scripts: run as root (asking sudo when needed), install missing Debian packages
# (if need be without starting the services they bring), write the Windows zip.

# The Windows zips, clocksync-<version>-windows-<architecture>.zip: the 64-bit program (x64) and the
# 32-bit one (x86), which runs on 32-bit and 64-bit Windows alike. Each zip's members, in the order
# it holds them: release.sh writes these, and sign-release.sh takes no zip that holds anything else.
# shellcheck disable=SC2034  # read by the scripts that source this file
windows_architectures=(x64 x86)
# shellcheck disable=SC2034
windows_zip_members=(clocksync.exe README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt)

as_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "This needs root; asking sudo." >&2
        exec sudo --preserve-env=CI,SOURCE_DATE_EPOCH "$0" "$@"
    fi
}

# One command as root: itself when root already, else through sudo, which asks the caller.
with_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing Debian packages: ${missing[*]}" >&2
        # A script that stays with its caller's user (release.sh, sign-release.sh) asks sudo for
        # this alone. Another install under way (a second script, the system's own updates) is
        # waited for.
        local wait_for_lock=(-o DPkg::Lock::Timeout=600)
        with_root apt-get "${wait_for_lock[@]}" update -qq
        with_root env DEBIAN_FRONTEND=noninteractive \
            apt-get "${wait_for_lock[@]}" install -y -qq --no-install-recommends -- "${missing[@]}"
    fi
}

# Lets dpkg and apt take packages of the Debian architectures named (multiarch), so that libraries
# built for them, such as libc6:arm64, can be installed beside this machine's own.
add_architectures() {
    for arch in "$@"; do
        dpkg --print-foreign-architectures | grep -qxF "$arch" ||
            with_root dpkg --add-architecture "$arch"
    done
}

# Installs packages without letting any of them start a service now: chrony's package would start
# chronyd, which steers the clock. A machine that refuses service starts already keeps its rule.
install_packages_without_starting_services() {
    local rule=/usr/sbin/policy-rc.d
    if [ -e "$rule" ]; then
        install_packages "$@"
        return
    fi
    printf '#!/bin/sh\nexit 101\n' >"$rule"
    chmod 755 "$rule"
    install_packages "$@" || { rm -f "$rule"; return 1; }
    rm -f "$rule"
}

# The Windows zip of the files named, from the current folder; their times and modes are set by the
# caller. The same files give the same bytes: zip stores local times, so it works in UTC, and -X
# leaves out the extra fields that hold owners and exact times. zip takes the names on its input,
# where none can read as an option, and ZIP is a path of the caller's.
write_zip() {  # ZIP NAME...
    local zip=$1
    shift
    printf '%s\n' "$@" | TZ=UTC0 zip -q -X -9 "$zip" -@
}
