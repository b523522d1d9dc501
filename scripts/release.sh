#!/bin/sh
# The device release: scripts/release.py does the work (./scripts/release.sh
# --help says what it takes).
exec python3 -B "$(dirname "$0")/release.py" "$@"
