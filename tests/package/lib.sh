# Shared by the package checks: a check that cannot run for want of a tool skips with 77 on a
# developer's machine and fails in CI.

# The Python scripts they run leave no compiled bytecode in the tree.
export PYTHONDONTWRITEBYTECODE=1

require_tools() {
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "$tool is not installed (scripts/test.sh installs it)" >&2
            [ -n "${CI:-}" ] && exit 1
            exit 77
        fi
    done
}

# Ends a check that cannot run here for want of something the test run makes: 77, or a failure in CI.
cannot_run_here() {
    echo "$*" >&2
    [ -n "${CI:-}" ] && exit 1
    exit 77
}

fail() {
    echo "FAILED: $*" >&2
    exit 1
}
