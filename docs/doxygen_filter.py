#!/usr/bin/env python3
"""Doxygen's input filter for the exported headers.

The headers are commented for a reader of the header, in plain // and /* */
comments. Doxygen takes only its own comment forms, so this filter hands it
each plain comment as documentation of what it stands on, without asking the
comments to be written in Doxygen's markup:

- the comment that opens the file documents the file;
- a comment block directly above a declaration (no blank line between)
  documents that declaration, shown verbatim, as the header shows it;
- a comment at the end of a declaration's line (after ';' or ',')
  documents that declaration, its special characters escaped;
- every other comment (section headings, notes above preprocessor lines or
  followed by a blank line) stays a plain comment.

The line count never changes, so Doxygen's line numbers are the header's.
Usage (Doxygen's INPUT_FILTER): doxygen_filter.py HEADER, output on stdout.
"""
import re
import sys

LINE_COMMENT = re.compile(r"^(\s*)//(?![/!])(.*)$")
BLOCK_START = re.compile(r"^(\s*)/\*(?![*!])")
TRAILING = re.compile(r"^(?P<code>[^#/][^/]*?[;,])(?P<gap>\s*)(?:/\*(?![*!<])(?P<block>.*?)\*/|//(?![/!<])(?P<line>.*))\s*$")
STAR_MARGIN = re.compile(r"^(\s*)\*(?!/)")
SPECIAL = re.compile(r"([\\@&$#<>%\"])")
NOT_ATTACHED = ("#", "}", "public:", "private:", "protected:")


def escaped(text):
    return SPECIAL.sub(r"\\\1", text.strip())


def block_end(lines, i):
    """Index of the line closing the /* block opened on line i, or None when
    anything but white space follows the close."""
    for j in range(i, len(lines)):
        start = lines[j].find("/*") + 2 if j == i else 0
        close = lines[j].find("*/", start)
        if close >= 0:
            return j if lines[j][close + 2:].strip() == "" else None
    return None


def filtered(lines):
    out = []
    opening = True  # nothing but comments and blank lines seen yet
    i = 0
    while i < len(lines):
        kind = None
        if LINE_COMMENT.match(lines[i]):
            j = i
            while j + 1 < len(lines) and LINE_COMMENT.match(lines[j + 1]):
                j += 1
            kind = "line"
        elif BLOCK_START.match(lines[i]):
            j = block_end(lines, i)
            if j is not None:
                kind = "block"
        if kind is None:
            m = TRAILING.match(lines[i])
            if m:
                text = m.group("block") if m.group("block") is not None else m.group("line")
                lines[i] = "%s%s/**< %s */" % (m.group("code"), m.group("gap"), escaped(text))
            out.append(lines[i])
            if lines[i].strip():
                opening = False
            i += 1
            continue

        block = lines[i:j + 1]
        following = next((line.strip() for line in lines[j + 1:j + 2]), "")
        if opening:
            close = r" \endverbatim \file"
        elif following and not following.startswith(NOT_ATTACHED):
            close = r" \endverbatim"
        else:
            out.extend(block)
            i = j + 1
            continue
        if kind == "line":
            if any("*/" in line for line in block):
                out.extend(block)
                i = j + 1
                continue
            # One /** */ block: Doxygen keeps a /// marker inside verbatim text.
            block = [LINE_COMMENT.sub(r"\1  \2", line) for line in block]
            block[0] = LINE_COMMENT.sub(r"\1/** \\verbatim\2", lines[i])
            block[-1] += close + " */"
        else:
            # Doxygen keeps the left margin of stars inside verbatim text too.
            block = [block[0]] + [STAR_MARGIN.sub(r"\1 ", line) for line in block[1:]]
            block[0] = block[0].replace("/*", r"/** \verbatim", 1)
            cut = block[-1].rfind("*/")
            block[-1] = block[-1][:cut] + close.lstrip() + " */"
        out.extend(block)
        opening = False
        i = j + 1
    return out


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.read().split("\n")
    sys.stdout.write("\n".join(filtered(lines)))


if __name__ == "__main__":
    main()
