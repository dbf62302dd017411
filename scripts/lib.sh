# Shared by the scripts: run as root (asking sudo when needed), install missing Debian packages
# (if need be without starting the services they bring), steps that run however a script ends,
# check that a test run leaves the machine as it found it, steps run beside the others, write the
# Windows zip.

# The Python scripts they run leave no compiled bytecode in the tree.
export PYTHONDONTWRITEBYTECODE=1

# The Windows zips, clocksync-<version>-windows-<architecture>.zip: the 64-bit program (x64) and the
# 32-bit one (x86), which runs on 32-bit and 64-bit Windows alike. Each zip's members, in the order
# it holds them: release.sh writes these, and sign-release.py takes no zip that holds anything else.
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

# What runs when the script exits, however it ends (an error, Ctrl-C, a kill): each step of
# at_exit, the last added first. A step that fails fails the script.
exit_steps=()
at_exit() {  # COMMAND...
    exit_steps+=("$*")
    trap run_exit_steps EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

run_exit_steps() {
    local status=$? i
    trap - EXIT
    for ((i = ${#exit_steps[@]} - 1; i >= 0; i--)); do
        eval "${exit_steps[i]}" || [ "$status" -ne 0 ] || status=1
    done
    exit "$status"
}

# The package names in the lists named (one package a word, # to the end of a line a comment).
listed_packages() {  # FILE...
    sed 's/#.*//' "$@" | tr -s ' \t' '\n' | grep . | awk '!seen[$0]++'
}

# Installs every package a run needs, at once, before it builds anything (and so upgrades, where
# apt must, what it builds with then, not later); dpkg takes each other architecture named
# (NAME:ARCH) first. From here on, install_packages installs nothing without saying so.
install_all_packages() {  # PACKAGE...
    mapfile -t foreign < <(printf '%s\n' "$@" | sed -n 's/^[^:]*:\([a-z0-9]*\)$/\1/p' | sort -u)
    [ ${#foreign[@]} -eq 0 ] || add_architectures "${foreign[@]}"
    install_packages_without_starting_services "$@"
    export CLOCKSYNC_PACKAGES_INSTALLED=1
}

# Of the packages named, those not installed here, one a line.
missing_packages() {  # PACKAGE...
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            echo "$package"
    done
}

install_packages() {
    local missing=()
    mapfile -t missing < <(missing_packages "$@")
    if [ ${#missing[@]} -gt 0 ] && [ -n "${CLOCKSYNC_PACKAGES_INSTALLED:-}" ]; then
        # A package installed now could upgrade what the run has built with so far.
        if [ -n "${CI:-}" ]; then
            echo "FAILED: this step would install ${missing[*]}, which the run's package list" \
                "(scripts/test-packages.txt, scripts/run-packages.txt) does not name" >&2
            return 1
        fi
        echo "WARNING: installing ${missing[*]} after the run's packages: add it to" \
            "scripts/test-packages.txt" >&2
    fi
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing Debian packages: ${missing[*]}" >&2
        # A script that stays with its caller's user (release.sh, sign-release.py) asks sudo for
        # this alone. Another install under way (a second script, the system's own updates) is
        # waited for.
        local wait_for_lock=(-o DPkg::Lock::Timeout=600)
        with_root apt-get "${wait_for_lock[@]}" update -qq
        with_root env DEBIAN_FRONTEND=noninteractive \
            apt-get "${wait_for_lock[@]}" install -y -qq --no-install-recommends -- "${missing[@]}"
        # A package installed here may bring its own account (chrony's _chrony): the accounts the
        # test run must leave as they are are those after its installs.
        [ -z "${CLOCKSYNC_MACHINE_STATE:-}" ] || cp /etc/passwd /etc/group "$CLOCKSYNC_MACHINE_STATE/"
    fi
}

# The packages dpkg has installed here (configured or not), one a line.
installed_packages() {
    dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 ~ /^.[iUFHWt]/ { print $2 }' |
        sort
}

# Of the package names on standard input, the project's own: clocksync and its debug symbols, and
# the package of test dependencies autopkgtest makes.
packages_of_ours() {
    grep -xE 'clocksync(-dbgsym)?(:[a-z0-9]+)?|autopkgtest-satdep(:[a-z0-9]+)?'
}

# The machine as the test run found it, which it must leave so: its accounts and groups byte for
# byte, every package it had, and none of the project's own (clocksync, or autopkgtest's package of
# test dependencies) that it did not have. The folder of the record is the run's own.
note_the_machine() {
    CLOCKSYNC_MACHINE_STATE=$(mktemp -d)
    export CLOCKSYNC_MACHINE_STATE
    cp /etc/passwd /etc/group "$CLOCKSYNC_MACHINE_STATE/"
    installed_packages >"$CLOCKSYNC_MACHINE_STATE/packages"
    packages_of_ours <"$CLOCKSYNC_MACHINE_STATE/packages" >"$CLOCKSYNC_MACHINE_STATE/ours" || true
}

check_the_machine() {
    local state=$CLOCKSYNC_MACHINE_STATE file problems=0
    for file in passwd group; do
        if ! cmp -s "/etc/$file" "$state/$file"; then
            echo "FAILED: the test run changed /etc/$file:" >&2
            diff "$state/$file" "/etc/$file" | grep '^[<>]' >&2 || true
            problems=1
        fi
    done
    installed_packages >"$state/packages-after"
    if comm -23 "$state/packages" "$state/packages-after" | grep .; then
        echo "FAILED: the test run removed these packages (above)" >&2
        problems=1
    fi
    if packages_of_ours <"$state/packages-after" | grep -vxFf "$state/ours"; then
        echo "FAILED: the test run left these packages of its own installed here (above)" >&2
        problems=1
    fi
    [ "$problems" -eq 0 ] || return 1
    rm -rf "$state"
    echo "This machine has its accounts and groups as before, every package it had, and no" \
        "clocksync package of the run's." >&2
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
# chronyd, which steers the clock. A machine that refuses service starts already keeps its rule;
# the rule written here goes again whatever ends the script (at_exit), an interrupted apt included.
service_rule=/usr/sbin/policy-rc.d
service_rule_written=false
remove_service_rule() {
    ! $service_rule_written || with_root rm -f "$service_rule"
    service_rule_written=false
}

install_packages_without_starting_services() {
    # Nothing to install writes no rule: steps side by side (in_background) that find their
    # packages installed never race over it.
    if [ -e "$service_rule" ] || [ -z "$(missing_packages "$@")" ]; then
        install_packages "$@"
        return
    fi
    at_exit remove_service_rule
    service_rule_written=true
    with_root sh -c 'printf "#!/bin/sh\nexit 101\n" >"$1" && chmod 755 "$1"' sh "$service_rule"
    local status=0
    install_packages "$@" || status=$?
    $service_rule_written && with_root rm -f "$service_rule"
    service_rule_written=false
    return "$status"
}

# Steps that wait more than they work (the benchmark, the release's Debian root and builds) run
# beside the others: in_background starts one with a bound on its time, its output kept in
# build/background-NAME.log; wait_for shows that log once the step has ended and fails when the
# step failed. Whatever ends the script ends the steps still running first (at_exit).
declare -gA background_steps=()
in_background() {  # NAME SECONDS COMMAND...
    local name=$1 seconds=$2
    shift 2
    [ ${#background_steps[@]} -gt 0 ] || at_exit stop_background_steps
    mkdir -p build
    # timeout leads a process group of its own, and takes a signal it is sent to all of it.
    timeout --kill-after=10 "$seconds" "$@" </dev/null >"build/background-$name.log" 2>&1 &
    background_steps[$name]=$!
}

wait_for() {  # NAME
    local name=$1 status=0
    wait "${background_steps[$name]}" || status=$?
    unset "background_steps[$name]"
    echo "== $name (ran beside the steps above)"
    cat "build/background-$name.log"
    [ "$status" -ne 124 ] || echo "FAILED: $name did not end in its time" >&2
    [ "$status" -eq 0 ] || { echo "FAILED: $name (exit status $status)" >&2; return 1; }
}

stop_background_steps() {
    local name
    for name in "${!background_steps[@]}"; do
        kill "${background_steps[$name]}" 2>/dev/null || true
    done
    for name in "${!background_steps[@]}"; do
        wait "${background_steps[$name]}" 2>/dev/null || true
    done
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
