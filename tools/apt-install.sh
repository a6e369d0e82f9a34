#!/usr/bin/env bash
# Installs the named Debian packages, one apt run at a time on this machine:
# the CI steps run side by side (.ci/run) and would otherwise meet at apt's
# and dpkg's locks. Does nothing without apt-get or root.
set -euo pipefail
if ! command -v apt-get >/dev/null 2>&1 || [ "$(id -u)" != 0 ]; then
    exit 0
fi
export DEBIAN_FRONTEND=noninteractive
exec 9>"${TMPDIR:-/tmp}/dorvemat-apt.lock"
flock 9
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends "$@" >/dev/null
