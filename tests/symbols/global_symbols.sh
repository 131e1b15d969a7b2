#!/bin/sh
# The static library puts nothing of ours into a host's symbol space but the
# exported interface: every symbol it defines for the linker (nm -g, defined,
# demangled) is the class CParser, one of the exported free functions, a C
# function of the C interface (zelk_*), or lies in namespace zelk.
#   global_symbols.sh NM ARCHIVE
set -eu
nm=$1
archive=$2

# A symbol's name, after a return type or a "guard variable for" and the
# like: "TYPE [WORDS ]NAME(...)". Ours: in namespace zelk, or the class.
named='^[A-Za-z] ([^(<]* )?'
allowed="$named(zelk::|CParser\b)"
allowed="$allowed|^[A-Za-z] (AllocParser|FreeParser|ShrinkMemory|ZelkErrorText)\(|^[A-Za-z] zelk_[A-Za-z0-9_]+\$"
# Not ours: weak copies of the C++ library's templates and inline functions
# (placement new and delete among them), which every user of them shares,
# the compiler's personality reference and its terminate helper (clang), and
# the sanitizers' markers.
allowed="$allowed|^[VWu] ([^(<]* )?(std|__gnu_cxx)::|^W operator (new|delete)(\[\])?\(.*void\*"
allowed="$allowed|^V DW\.ref\.__gxx_personality_v0\$|^W __clang_call_terminate\$|^[A-Za-z] __odr_asan[._]"

symbols=$("$nm" -C -g --defined-only "$archive" | sed -n 's/^[0-9a-fA-F]* \([A-Za-z] .*\)$/\1/p')
if [ -z "$symbols" ]; then
  echo "no symbols read from $archive" >&2
  exit 1
fi
stray=$(printf '%s\n' "$symbols" | grep -Ev "$allowed" | sort -u || true)
if [ -n "$stray" ]; then
  echo "defined outside the exported interface and namespace zelk:" >&2
  printf '%s\n' "$stray" | sed 's/^/  /' >&2
  exit 1
fi
echo "$(printf '%s\n' "$symbols" | wc -l) symbols, all of the interface or of namespace zelk"
