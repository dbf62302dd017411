#!/usr/bin/env bash
# Every relative link in the READMEs and in docs/ names a file that exists, and a heading of it
# that exists where it names one, with the anchors GitHub makes of headings (Chinese ones
# included). The checker is remark-validate-links, which scripts/test.sh installs with npm ci from
# the lockfile beside this script; it reads the files alone, never the network.
#   doc_links.sh SOURCE_DIR TOOLS_DIR
set -euo pipefail
. "$(dirname "$0")/../package/lib.sh"
source=$1
tools=$(realpath -m "$2")/node_modules
require_tools node
[ -x "$tools/.bin/remark" ] ||
    cannot_run_here "no link checker in $tools (scripts/test.sh installs it with npm ci)"

cd "$source"
set -- README*.md docs/*.md
"$tools/.bin/remark" --no-config --no-stdout --no-color --frail --quiet \
    --use "$tools/remark-validate-links/index.js=repository:false" "$@" ||
    fail "a link in the READMEs or docs/ names no file or heading"
echo "the links of $# documents name files and headings that exist"
