// Comments as the exported headers may come to hold them: the API reference
// must build from a header like this one with no warning, and the reference's
// filter must leave its code as it is. Special characters in plain text:
// <stddef.h>, a\b, @param, 50%, #1, $HOME, &amp; "quoted", `code`, *stars*.
#ifndef ZELK_DOCS_COMMENTS_H
#define ZELK_DOCS_COMMENTS_H

// A note above a preprocessor line stays a plain comment.
#if defined(__cplusplus)
#  define ZELK_DOCS_CPP 1
#endif

/* ---- a section heading, then a blank line ------------------------------ */

// A block that holds a closing */ mark inside a line comment.
int closes_inside(int x);

/* A C-style block
 * with a margin of stars, \n, \param x and <b>bold</b>. */
int starred(int x, /* inline */ int y);

/* A block followed by code on its own line */ int same_line(void);

enum Codes {
    CODE_A = 1,   /* trailing, after a comma: a < b & c > d */
    CODE_B = 2,   // trailing line comment with \ and @ and %
    CODE_C = 3
};

struct Holder {
    // Above a member, inside a struct.
    int value;    // trailing on a member
    // Above a member function
    // over two lines, with code:   if (a) { b(); }   // and a comment in it
    int Get() const;
private:
    // Private: not in the reference.
    int hidden_;
};

#endif
