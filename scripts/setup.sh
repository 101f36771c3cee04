#!/usr/bin/env bash
# All set-up a fresh Debian 12 machine needs before the build: the Debian packages listed in
# scripts/packages.txt, then the native libraries of scripts/deps.sh (cached outside the clone).
# Writes the native prefix to <build>/.native-prefix.
#
# Usage: scripts/setup.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: scripts/setup.sh <build folder>}

mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$here/packages.txt" | grep -v '^$')
# One query for the whole list: a query per package costs most of a warm start.
declare -A installed=()
while IFS=$'\t' read -r name status; do
    if [[ $status == 'install ok installed' ]]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for p in "${wanted[@]}"; do
    [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done
# node/npm may come from elsewhere than Debian; the tools are what matters.
if command -v node >/dev/null && command -v npm >/dev/null; then
    filtered=()
    for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
    missing=("${filtered[@]+"${filtered[@]}"}")
fi
if ((${#missing[@]})); then
    if [[ $(id -u) -ne 0 ]]; then
        echo "[setup] error: missing packages: ${missing[*]}" >&2
        echo "[setup] install them with: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "[setup] installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    if ! apt-get install -y -q "${missing[@]}" >/tmp/qv-apt-install.log 2>&1; then
        apt-get update -q >/tmp/qv-apt-update.log 2>&1 || true
        apt-get install -y -q "${missing[@]}" >/tmp/qv-apt-install.log 2>&1 || {
            echo "[setup] error: apt-get install failed for: ${missing[*]} (see /tmp/qv-apt-install.log)" >&2
            echo "[setup] install them with: apt-get update && apt-get install -y ${missing[*]}" >&2
            exit 1
        }
    fi
fi

mkdir -p "$build"
prefix=$("$here/deps.sh" | tail -n1)
echo "$prefix" >"$build/.native-prefix"
