#!/usr/bin/env bash
# The API reference: Doxygen (Debian's doxygen) over ZelkParser.h and
# ZelkParser_c.h, the `docs` target of the default build, into
# build/default/docs/api/html. Any Doxygen warning fails. Checks too that the
# input filter (docs/doxygen_filter.py, which hands the headers' plain
# comments to Doxygen) leaves every header's code as it is, that the
# reference holds every function of the C interface and the headers' opening
# text, and that a header of awkward comments (tests/docs/comments.h) builds
# with no warning either.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

bash tools/install-deps.sh doxygen python3 g++ cmake ninja-build
cmake --preset default >/dev/null

status=0
fail() { echo "docs: $*"; status=1; }
out=$root/build/default/docs/api
rc=0
cmake --build --preset default --target docs || rc=$?
if [ -s "$out/warnings.log" ]; then
  cat "$out/warnings.log"
  fail "Doxygen warned"
elif [ $rc -ne 0 ]; then
  fail "Doxygen failed"
fi

# The filter only turns comments into comments: with every comment removed,
# what the compiler reads is the same.
code() { g++ -x c++ -w -fpreprocessed -dD -E -P "$1"; }
filter=(python3 docs/doxygen_filter.py)
for h in Common/ParserW32/ZelkParser.h Common/ParserW32/ZelkParser_c.h tests/docs/comments.h; do
  if ! diff <(code "$h") <("${filter[@]}" "$h" | code -) >/dev/null; then
    fail "the filter changes the code of $h"
  fi
done

# What the reference must hold: each C function, and the first line of each
# header's opening comment.
html=$out/html
if [ -d "$html" ]; then
  text=$(cat "$html"/*.html)
  for f in $(grep -oE 'ZELK_CALL +zelk_[a-z0-9_]+' Common/ParserW32/ZelkParser_c.h | awk '{print $2}' | sort -u); do
    grep -q ">$f<" <<<"$text" || fail "the reference lacks $f"
  done
  for h in ZelkParser.h ZelkParser_c.h; do
    first=$(head -n 1 "Common/ParserW32/$h" | sed -E 's|^(//\|/\*) *||')
    page=$html/$(sed 's/_/__/g; s/\./_8/' <<<"$h").html
    python3 -c 'import html, sys; sys.exit(html.escape(sys.argv[1], quote=False) not in open(sys.argv[2]).read())' \
      "$first" "$page" || fail "the page of $h lacks its opening comment"
  done
  echo "reference: $html/index.html"
else
  fail "no reference was made"
fi

# The awkward comments, through the same configuration.
fixture=$root/build/default/docs/fixture
rm -rf "$fixture"
mkdir -p "$fixture"
{ cat build/default/docs/Doxyfile
  echo "INPUT = $root/tests/docs/comments.h"
  echo "STRIP_FROM_PATH = $root/tests/docs"
  echo "OUTPUT_DIRECTORY = $fixture"
  echo "WARN_LOGFILE = $fixture/warnings.log"; } | (cd "$fixture" && doxygen -) || true
if [ -s "$fixture/warnings.log" ] || [ ! -f "$fixture/html/structHolder.html" ]; then
  cat "$fixture/warnings.log" 2>/dev/null || true
  fail "the reference of tests/docs/comments.h has warnings or is missing"
else
  holder=$(cat "$fixture/html/structHolder.html")
  grep -q "Above a member function" <<<"$holder" || fail "a comment above a member is not its documentation"
  grep -q "hidden_" <<<"$holder" && fail "a private member is in the reference"
fi
rm -rf "$fixture"

[ $status -eq 0 ] && echo "docs: passed"
exit $status
