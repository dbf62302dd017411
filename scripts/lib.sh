# Shared by the scripts: run as root (asking sudo when needed) and install missing Debian packages.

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
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}
