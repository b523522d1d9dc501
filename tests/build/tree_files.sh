#!/bin/sh
# The tree's own files that match PATTERN..., one a line: git's list in a
# checkout; in a tree without git (a source archive unpacked) every file
# but what builds make (build/, dist/, a release's .dist.new/).
#
#   tree_files.sh '*.sh' ...
cd "$(dirname "$0")/../.." || exit 1
if [ -e .git ] && [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
  exec git ls-files -- "$@"
fi
names=
for pattern in "$@"; do
  names="$names${names:+ -o }-name '$pattern'"
done
eval "find . \\( -path ./build -o -path ./dist -o -path ./.git -o -name '.*.new' \\) -prune \
  -o -type f \\( $names \\) -print" | sed 's|^\./||' | sort
