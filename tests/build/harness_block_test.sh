#!/bin/sh
# The tree copied, with one value of lighttpd's server block misspelt
# (chunked=answers): the copy must configure, and its server_blocks test
# must fail, naming block, fact and value.
#
#   harness_block_test.sh WORK
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$1
rm -rf "$work"
mkdir -p "$work/tree"
sh "$top/tests/build/tree_files.sh" '*' | (cd "$top" && xargs cp --parents -t "$work/tree")
sed -i 's/^lighttpd_chunked=.*/lighttpd_chunked=answers/' "$work/tree/tests/servers/servers.sh"
fail=0
if ! cmake -S "$work/tree" -B "$work/build" -DCMAKE_BUILD_TYPE=Release > "$work/configure.log" 2>&1; then
  echo "FAIL: a misspelt server block stopped the product's configure"
  tail -n 20 "$work/configure.log"
  fail=1
fi
ctest --test-dir "$work/build" -R '^server_blocks$' > "$work/ctest.log" 2>&1 &&
  { echo "FAIL: server_blocks passed a misspelt block"; fail=1; }
ctest --test-dir "$work/build" -R '^server_blocks$' --output-on-failure 2>&1 |
  grep -q "block 'server lighttpd': chunked is 'answers', none of its values" ||
  { echo "FAIL: server_blocks did not name block, fact and value"; cat "$work/ctest.log"; fail=1; }
rm -rf "$work"
[ "$fail" -eq 0 ] && echo "a misspelt server block: 3 checks passed"
exit "$fail"
