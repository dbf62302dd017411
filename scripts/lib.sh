# Shared by the scripts: run as root (asking sudo when needed), install missing Debian packages,
# write the Windows zip.

as_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "This needs root; asking sudo." >&2
        exec sudo --preserve-env=CI "$0" "$@"
    fi
}

install_packages() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing Debian packages: ${missing[*]}" >&2
        # A script that stays with its caller's user (sign-release.sh, for the caller's keys) asks
        # sudo for this alone.
        local sudo=()
        [ "$(id -u)" -eq 0 ] || sudo=(sudo)
        "${sudo[@]}" apt-get update -qq
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
            apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}

# The Windows zip of the files named, from the current folder; their times and modes are set by the
# caller. The same files give the same bytes: zip stores local times, so it works in UTC, and -X
# leaves out the extra fields that hold owners and exact times.
write_zip() {
    local zip=$1
    shift
    TZ=UTC0 zip -q -X -9 "$zip" "$@"
}
