#!/bin/sh
# The device release: the package scripts/release/ does the work
# (./scripts/release.sh --help says what it takes). -I: no PYTHON*
# variable, user site or current folder changes what runs.
exec python3 -B -I "$(dirname "$0")/release" "$@"
