#!/usr/bin/env bash
# The manual page is well-formed roff, has a section for every command, and
# lists every option that the command's --help lists.
# Usage: man_test.sh ZELK.1 ZELK
set -u
page=$1 zelk=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
[ -s "$page" ] || { echo "no manual page at $page"; exit 1; }
if command -v man >/dev/null; then
  text=$(MANWIDTH=200 man -l "$page" 2>&1) || fail "man cannot format it: $text"
else
  text=$(sed -e 's/\\-/-/g' -e 's/^\.SH //' "$page")
fi
if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff warns: $warnings"
fi
grep -q "^NAME" <<< "$text" || fail "no NAME section"
for cmd in encode decode inspect listen send demo; do
  grep -q "zelk $cmd" <<< "$text" || fail "no section for zelk $cmd"
  for opt in $("$zelk" "$cmd" --help | sed -nE 's/^  (-[^ ]+).*/\1/p' | tr ',' ' '); do
    grep -qF -- "$opt" <<< "$text" || fail "zelk $cmd: $opt is not in the manual"
  done
done
if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "the manual page covers every command and option"
