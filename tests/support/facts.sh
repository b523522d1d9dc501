# shellcheck shell=bash
# The blocks of facts of tests/servers/servers.sh and tests/device/boards.sh.
# A block begins with a line `KIND NAME` (`server lighttpd`, `board virt`)
# and sets variables and functions NAME_KEY, NAME with "-" written "_".
# One rule for every NAME: lower-case letters and digits, words joined by
# single "-", a letter first (apache-cgid, vexpress-a9).
#
#   . facts.sh; fact_of NAME KEY
#   . facts.sh; . FILE; check_blocks FILE KIND "KEYS" "FUNCTIONS" ["OPTIONAL" [VALUES]]
#   . facts.sh; block_names FILE KIND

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

# block_names FILE KIND: the NAME of every `KIND NAME` line of FILE, in
# its order (check_blocks says which do not fit).
block_names() {
  sed -n "s/^$2 \\(.*\\)\$/\\1/p" "$1"
}

# check_blocks FILE KIND "KEYS" "FUNCTIONS" ["OPTIONAL" [VALUES]]: with
# FILE sourced, every block of KIND in it has a NAME by the rule, each of
# KEYS (a variable) and FUNCTIONS (a function), and sets nothing of its own
# that is none of them or of OPTIONAL (variables or functions it may
# have); VALUES names an associative array of FILE's, of each fact the
# extended regular expression its whole value must match (its words
# joined by single blanks). Prints what is wrong, a line each naming the
# block, and fails if anything is.
check_blocks() {
  local file=$1 kind=$2 keys=$3 functions=$4 optional=${5:-} values=${6:-} bad=0
  local name var key line defined value names=() vars=()
  # The values' array, by name (none: an empty one).
  # shellcheck disable=SC2034  # read through allowed
  local -A none=()
  local -n allowed=${values:-none}
  while IFS= read -r line; do
    name=${line#"$kind"}
    name=${name# }
    if ! [[ $name =~ ^[a-z][a-z0-9]*(-[a-z0-9]+)*$ ]]; then
      echo "FAIL: $file: block '$line': a $kind's name is lower-case letters and digits, words joined by '-' ($(echo "$name" | tr '[:upper:]_ ' '[:lower:]--'))"
      bad=1
      continue
    fi
    if [[ " ${names[*]} " == *" $name "* ]]; then
      echo "FAIL: $file: block '$line' comes twice"
      bad=1
      continue
    fi
    names+=("$name")
    var=${name//-/_}
    vars+=("$var")
    for key in $keys; do
      defined=${var}_$key
      [ -n "${!defined+set}" ] ||
        { echo "FAIL: $file: block '$line' sets no $defined"; bad=1; }
    done
    for key in $functions; do
      declare -F "${var}_$key" > /dev/null ||
        { echo "FAIL: $file: block '$line' defines no function ${var}_$key"; bad=1; }
    done
    for key in $keys $optional; do
      defined=${var}_$key
      if [ -z "${allowed[$key]+set}" ] || [ -z "${!defined+set}" ]; then continue; fi
      value=$(printf '%s' "${!defined}" | tr -s ' \t\n' '   ' | sed 's/^ //; s/ $//')
      [[ $value =~ ^(${allowed[$key]})$ ]] ||
        { echo "FAIL: $file: block '$line': $key is '$value', none of its values (${allowed[$key]})"; bad=1; }
    done
  done < <(grep -E "^$kind( |$)" "$file")
  # What the file sets at its top level: a name that begins with a
  # block's (the longest) must be one of its facts; one that ends in a fact
  # of none (a misnamed block's) is an error too; anything else is a
  # helper of the file's own (start_apache).
  local all=" $keys $functions $optional " best
  while IFS= read -r defined; do
    best=
    for var in "${vars[@]}"; do
      [[ $defined == "${var}_"* && ${#var} -gt ${#best} ]] && best=$var
    done
    if [ -n "$best" ]; then
      key=${defined#"${best}_"}
      [[ $all == *" $key "* ]] && continue
      echo "FAIL: $file: $defined is no fact of $kind ${best//_/-} (its facts: $keys $functions $optional)"
      bad=1
    else
      for key in $keys $functions $optional; do
        [[ $defined == *"_$key" ]] || continue
        echo "FAIL: $file: $defined is the $key of no $kind block"
        bad=1
        break
      done
    fi
  done < <(sed -nE 's/^([a-z][a-z0-9_]*)(=|\(\)).*/\1/p' "$file")
  return "$bad"
}
