# shellcheck shell=bash
# The blocks of facts of tests/servers/servers.sh and tests/device/boards.sh
# are variables NAME_KEY, NAME with "-" written "_".
#
#   . facts.sh; fact_of NAME KEY

# fact_of NAME KEY: prints NAME's KEY; fails, saying which fact is missing
# on standard error, when the block has none.
fact_of() {
  local name=${1//-/_}_$2
  if [ -z "${!name+set}" ]; then
    echo "FAIL: no fact $2 for $1" >&2
    return 1
  fi
  echo "${!name}"
}
