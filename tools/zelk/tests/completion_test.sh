#!/usr/bin/env bash
# The bash completion script, driven as bash drives it: commands, each
# command's options as its --help lists them, and what follows an option.
# Usage: completion_test.sh ZELK COMPLETION_SCRIPT
set -u
zelk=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-completion-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir adir && touch afile
# shellcheck source=/dev/null
source "$2"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# complete WORD... : the candidates for the last word, sorted, one a line.
complete_words() {
  COMP_WORDS=("$zelk" "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _zelk
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

while IFS='|' read -r words want; do
  read -ra w <<< "$words"
  [ "${words: -1}" = " " ] && w+=("")
  got=$(complete_words "${w[@]}" | tr '\n' ' ' | sed 's/ $//')
  [ "$got" = "$want" ] || fail "'zelk $words' completes to '$got', not '$want'"
done <<'CASES'
 |decode demo encode inspect listen send
de|decode demo
encode --f|--force
decode --files-dir |adir
decode --files-dir a|adir
encode -o a|adir afile
decode --key |
listen --por|--port --port-file
inspect a|adir afile
CASES

# Every option of every command's --help is offered.
for cmd in encode decode inspect listen send demo; do
  offered=" $(complete_words "$cmd" - | tr '\n' ' ') "
  for opt in $("$zelk" "$cmd" --help | sed -nE 's/^  (-[^ ]+).*/\1/p' | tr ',' ' '); do
    case "$offered" in *" $opt "*) ;; *) fail "zelk $cmd: $opt is not offered";; esac
  done
done

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "completion offers what zelk accepts"
