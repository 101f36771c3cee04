#!/usr/bin/env bash
# The page's npm packages, shared by every build folder in ui/node_modules. `npm ci` runs only
# when package.json or package-lock.json differ from what the installed packages came from (by
# content: a new build folder finds the packages another folder installed and keeps them), and
# only under the exclusive hold of ui/.npm.lock, which page builds and test runs of every build
# folder hold shared: no folder installs while another builds the page or runs its tests.
# Touches <stamp> (in the calling build folder) when the packages are current.
#
# Usage: scripts/page-deps.sh <ui folder> <stamp file>
#        scripts/page-deps.sh --shared <ui folder> <command...>   (runs command under the shared hold)
set -euo pipefail

if [[ ${1:-} == --shared ]]; then
    ui=${2:?usage: scripts/page-deps.sh --shared <ui folder> <command...>}
    shift 2
    exec flock --shared "$ui/.npm.lock" "$@"
fi

ui=${1:?usage: scripts/page-deps.sh <ui folder> <stamp file>}
stamp=${2:?usage: scripts/page-deps.sh <ui folder> <stamp file>}
exec 9>>"$ui/.npm.lock"
flock --exclusive 9
want=$(cat "$ui/package.json" "$ui/package-lock.json" | sha256sum | cut -d' ' -f1)
have_file="$ui/node_modules/.qv-installed-from"
have=$(cat "$have_file" 2>/dev/null || true)
if [[ $have != "$want" ]]; then
    echo "[page] installing the page's npm packages (package-lock.json changed)" >&2
    (cd "$ui" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" >"$have_file"
fi
touch "$stamp"
