#!/usr/bin/env python3
"""Module-definition files for the Windows DLL, made from the exported headers.

The DLL is built by GCC (mingw-w64), which gives CParser's members and the
free functions of ZelkParser.h their Itanium names. A host built by
Microsoft's compiler looks for the same functions under Microsoft's decorated
names. The calls themselves agree (members are __thiscall on 32-bit Windows,
the variadic ones __cdecl, and everything follows the one x64 convention on
64-bit Windows), so one alias per function makes the class reachable:

  msvc_names.py --arch x86|x64 --aliases ZelkParser.h OUT.def
      EXPORTS lines "decorated=itanium", linked into the DLL.
  msvc_names.py --arch x86|x64 --exports ZelkParser.h ZelkParser_c.h OUT.def
      every name a host may import (the C interface and the decorated
      names), for an MSVC host's `lib /def:OUT.def` import library.

Only the public members of CParser (constructors and operator= included)
and the ZELK_API free functions are named; the private ones, the destructor
and the virtual table are never called by a host. A declaration whose types
the manglers below do not know stops the build, so that a member is never
left out silently.
"""
import argparse
import re
import sys

# Builtin types: (Microsoft code, Itanium code).
BUILTINS = {
    "void": ("X", "v"),
    "char": ("D", "c"),
    "unsigned char": ("E", "h"),
    "unsigned short": ("G", "t"),
    "short": ("F", "s"),
    "int": ("H", "i"),
    "unsigned int": ("I", "j"),
    "unsigned long": ("K", "m"),   # ZELK_ULONG: 32 bits on both Windows data models
    "long": ("J", "l"),
    "std nullptr_t": ("$$T", "Dn"),
}

# Typedefs of the headers, as Windows spells them.
TYPEDEFS = {
    "ZELK_ULONG": ["unsigned", "long"],
    "GUID": ["struct", "_GUID"],
    "VARIANT": ["struct", "tagVARIANT"],
    "va_list": ["char", "*"],  # what both compilers' va_list is on Windows
}

CLASSES = {"CParser": "class", "_GUID": "struct", "tagVARIANT": "struct"}


class Type:
    """A type: a builtin or a named class, with const, pointers and a reference."""

    def __init__(self, base, const=False):
        self.base = base          # builtin spelling or class name
        self.const = const        # the base is const
        self.pointers = []        # one entry per '*', True when that pointer is itself const
        self.reference = False

    def key(self):
        return (self.base, self.const, tuple(self.pointers), self.reference)


def fail(message):
    sys.exit("msvc_names.py: " + message)


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def parse_type(tokens, where):
    words = []
    for token in tokens:
        words.extend(TYPEDEFS.get(token, [token]))
    const = False
    base_words = []
    t = None
    for word in words:
        if word == "const":
            if t is None:
                const = True
            elif t.pointers:
                t.pointers[-1] = True
            else:
                t.const = True
        elif word == "*":
            if t is None:
                t = make_base(base_words, const, where)
            t.pointers.append(False)
        elif word == "&":
            if t is None:
                t = make_base(base_words, const, where)
            t.reference = True
        elif word in ("struct", "class"):
            continue
        else:
            if t is not None:
                fail(f"cannot read the type in {where!r}")
            base_words.append(word)
    if t is None:
        t = make_base(base_words, const, where)
    return t


def make_base(words, const, where):
    spelling = " ".join(words)
    if spelling in BUILTINS or spelling in CLASSES:
        return Type(spelling, const)
    fail(f"unknown type {spelling!r} in {where!r}")


def split_params(text, where):
    text = text.strip()
    if text in ("", "void"):
        return [], False
    params = [p.strip() for p in text.split(",")]
    variadic = params[-1] == "..."
    if variadic:
        params = params[:-1]
    types = []
    for p in params:
        tokens = re.findall(r"[A-Za-z_][A-Za-z_0-9]*|\*|&", p)
        known = set(TYPEDEFS) | set(CLASSES) | {"const", "unsigned", "signed", "char", "short", "int", "long",
                                                 "void", "struct", "class"}
        if tokens and re.match(r"[A-Za-z_]", tokens[-1]) and tokens[-1] not in known:
            tokens = tokens[:-1]    # the parameter's name
        types.append(parse_type(tokens, where))
    return types, variadic


class Function:
    def __init__(self, name, result, params, variadic, member):
        self.name = name          # "GetCmd", "<ctor>", "operator="
        self.result = result      # Type, or None for a constructor
        self.params = params
        self.variadic = variadic
        self.member = member


def declarations(header):
    """The public members of CParser and the exported free functions."""
    text = strip_comments(open(header, encoding="utf-8").read())
    text = re.sub(r"^\s*#.*$", " ", text, flags=re.M)
    # On Windows zelk::ole::GUID and zelk::ole::VARIANT are the platform's own.
    text = text.replace("zelk::ole::", "")
    start = text.find("class ZELK_API CParser {")
    if start < 0:
        fail("no class CParser in " + header)
    # The class body: up to the brace that closes it.
    depth = 0
    end = None
    for i in range(text.index("{", start), len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                end = i
                break
    body = text[text.index("{", start) + 1:end]
    # Nested types are no functions.
    body = re.sub(r"struct\s+\w+\s*\{[^{}]*\}\s*;", " ", body)
    functions = []
    access = "private"
    for chunk in re.split(r"(public:|private:|protected:|;)", body):
        chunk = chunk.strip()
        if chunk in ("public:", "private:", "protected:"):
            access = chunk[:-1]
            continue
        if access != "public" or "(" not in chunk or chunk in (";",):
            continue
        functions.append(parse_function(chunk, member=True))
    rest = text[end:]
    for decl in re.findall(r"ZELK_API\s+([^;{]*\([^;{]*\))\s*;", rest):
        functions.append(parse_function(decl, member=False))
    return functions


def parse_function(decl, member):
    decl = " ".join(decl.split())
    m = re.match(r"^(.*?)\s*\((.*)\)\s*$", decl)
    if not m:
        fail(f"cannot read {decl!r}")
    head, params = m.group(1), m.group(2)
    head = re.sub(r"\b(virtual|inline|static|explicit|ZELK_API)\b", " ", head).strip()
    types, variadic = split_params(params, decl)
    if member and head == "CParser":
        return Function("<ctor>", None, types, variadic, member)
    if head.startswith("~"):
        fail(f"a public destructor is not named: {decl!r}")
    op = re.match(r"^(.*?)\boperator\s*=$", head)
    if op:
        return Function("operator=", parse_type(tokens_of(op.group(1)), decl), types, variadic, member)
    m = re.match(r"^(.*?)([A-Za-z_]\w*)$", head)
    if not m:
        fail(f"cannot read {decl!r}")
    return Function(m.group(2), parse_type(tokens_of(m.group(1)), decl), types, variadic, member)


def tokens_of(text):
    return re.findall(r"[A-Za-z_][A-Za-z_0-9]*|\*|&", text)


# ---- Microsoft's decoration --------------------------------------------------
class Msvc:
    def __init__(self, arch):
        self.x64 = arch == "x64"

    def name(self, names, ident):
        if ident in names:
            return str(names.index(ident))
        if len(names) < 10:
            names.append(ident)
        return ident + "@"

    def type(self, t, names):
        ptr64 = "E" if self.x64 else ""
        if t.reference:
            inner = self.pointee(t, names, len(t.pointers))
            return "A" + ptr64 + ("B" if t.const and not t.pointers else "A") + inner
        if t.pointers:
            return self.pointee(t, names, len(t.pointers))
        return self.plain(t, names)

    def pointee(self, t, names, levels):
        """A pointer of the given depth: P<cv of pointee><pointee>."""
        ptr64 = "E" if self.x64 else ""
        if levels == 0:
            return self.plain(t, names)
        const = t.const if levels == 1 else t.pointers[levels - 2]
        return "P" + ptr64 + ("B" if const else "A") + self.pointee(t, names, levels - 1)

    def plain(self, t, names):
        if t.base in BUILTINS:
            return BUILTINS[t.base][0]
        kind = "V" if CLASSES[t.base] == "class" else "U"
        return kind + self.name(names, t.base) + "@"

    def mangle(self, f):
        names = []
        if f.name == "<ctor>":
            out = "??0" + self.name(names, "CParser") + "@"
        elif f.name == "operator=":
            out = "??4" + self.name(names, "CParser") + "@"
        elif f.member:
            out = "?" + self.name(names, f.name) + self.name(names, "CParser") + "@"
        else:
            out = "?" + self.name(names, f.name) + "@"
        if f.member:
            convention = "A" if (f.variadic or self.x64) else "E"
            out += "Q" + ("EA" if self.x64 else "A") + convention
        else:
            out += "YA"
        out += "@" if f.result is None else self.type(f.result, names)
        memo = []   # argument types longer than one letter, for back-references
        if not f.params and not f.variadic:
            out += "X"
        for p in f.params:
            if p.key() in memo:
                out += str(memo.index(p.key()))
                continue
            code = self.type(p, names)
            if len(code) > 1 and len(memo) < 10:
                memo.append(p.key())
            out += code
        if f.variadic:
            out += "Z"
        elif f.params:
            out += "@"
        return out + "Z"


# ---- the Itanium names GCC gives the same functions --------------------------
class Itanium:
    def mangle(self, f):
        subs = []
        if f.member:
            subs.append(("class", "CParser"))
            if f.name == "<ctor>":
                out = "_ZN7CParserC1E"
            elif f.name == "operator=":
                out = "_ZN7CParseraSE"
            else:
                out = f"_ZN7CParser{len(f.name)}{f.name}E"
        else:
            out = f"_Z{len(f.name)}{f.name}"
        params = "".join(self.type(p, subs) for p in f.params)
        if f.variadic:
            params += "z"
        return out + (params or "v")

    def ref(self, subs, key):
        i = subs.index(key)
        return "S_" if i == 0 else f"S{self.base36(i - 1)}_"

    @staticmethod
    def base36(n):
        digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
        out = ""
        while True:
            out = digits[n % 36] + out
            n //= 36
            if n == 0:
                return out

    def type(self, t, subs):
        code, _ = self.build(t.base, t.const, list(t.pointers), t.reference, subs)
        return code

    def build(self, base, const, pointers, reference, subs):
        """Mangles the type from the inside out, one substitution candidate per layer."""
        if base in BUILTINS:
            code, key = BUILTINS[base][1], ("builtin", base)
        else:
            key = ("class", base)
            if key in subs:
                code = self.ref(subs, key)
            else:
                code = f"{len(base)}{base}"
                subs.append(key)
        layers = []
        if const:
            layers.append("K")
        for pconst in pointers:
            layers.append("P")
            if pconst:
                layers.append("K")
        if reference:
            layers.append("R")
        for layer in layers:
            key = (layer, key)
            if key in subs:
                code = self.ref(subs, key)
            else:
                code = layer + code
                subs.append(key)
        return code, key


def c_names(header):
    text = strip_comments(open(header, encoding="utf-8").read())
    # zelk_ole_*: the OLE Automation layer of platforms without one, not in the DLL.
    return [n for n in re.findall(r"\b(zelk_\w+)\s*\(", text) if not n.startswith("zelk_ole_")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", choices=("x86", "x64"), required=True)
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--aliases", action="store_true")
    mode.add_argument("--exports", action="store_true")
    parser.add_argument("headers", nargs="+")
    parser.add_argument("out")
    args = parser.parse_args()

    functions = declarations(args.headers[0])
    msvc, itanium = Msvc(args.arch), Itanium()
    lines = ["LIBRARY ZelkParser.dll", "EXPORTS"] if args.exports else ["EXPORTS"]
    if args.exports:
        for header in args.headers[1:]:
            lines += ["    " + n for n in sorted(set(c_names(header)))]
    for f in functions:
        decorated = msvc.mangle(f)
        lines.append(f"    {decorated}" if args.exports else f"    {decorated}={itanium.mangle(f)}")
    text = "\n".join(lines) + "\n"
    try:
        with open(args.out, encoding="utf-8") as old:
            if old.read() == text:
                return
    except OSError:
        pass
    with open(args.out, "w", encoding="utf-8") as out:
        out.write(text)


if __name__ == "__main__":
    main()
