#!/usr/bin/env python3
"""A MediaWiki export of random pages, the same for the same seed.

Usage: generate_export.py SEED OUTPUT [ARTICLES]

The pages mix what real exports hold with what a converter gets wrong:
titles and texts with entities, character references and every way of
writing a line break (literal LF, CR LF and CR, "&#10;", "&#13;",
"&#13;&#10;"), CDATA sections and comments inside a text, several
revisions (the last one counts), deleted, empty and missing texts, the
text of a second slot (<content>, schema 0.11), <logitem> and <upload>
elements with texts of their own, redirects, namespaces (and an <ns> that
is no number), titles over 250 bytes, the marker word around every rule,
UTF-8 of one to four bytes; elements of another namespace inside a page
(a foreign <title>, <redirect> and <text>, which are no page's); and the
same export written otherwise: every element with a prefix, and UTF-16 in
either byte order, after a byte order mark or without one. ARTICLES, a file
of real articles in the three-line form, gives the text pieces where it
exists.
"""

import random
import re
import sys

SCHEMAS = ["0.10", "0.11"]
NAMESPACES = ["0", "0", "0", "1", "2", "4", "6", "10", "14", "-1", "x", None]
PIECES = [
    "Cats purr. ", "[[File:Cat.jpg|thumb|A cat]]", "thumb ", "thumb<", "thumb]", "thumb(", "thumb.",
    "thumbnail", "THUMB", "{{Infobox|a=b}}", "'''bold''' ", "<ref>x</ref>", "A & B ", "1 < 2 > 0 ",
    "\"quoted\" 'single' ", "caf\u00e9 ", "\u65e5\u672c ", "\U0001f408 ", "\t", "  ",
]
LINE_BREAKS = ["\n", "\r\n", "\r", "&#10;", "&#13;", "&#13;&#10;", "&#xA;", "&#xd;"]
FOREIGN = 'xmlns:x="http://example.org/not-an-export/"'
# How the export is written out: as UTF-8, or as UTF-16 of each byte order
# (Python's "utf-16" puts a byte order mark in front).
ENCODINGS = ["utf-8"] * 6 + ["utf-16", "utf-16-le", "utf-16-be"]


def escaped(text, rng):
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    if rng.random() < 0.5:
        text = text.replace('"', "&quot;").replace("'", "&apos;")
    return text


def content(rng, pieces, length):
    """Escaped character data of about `length` pieces, line breaks in many forms."""
    out = []
    for _ in range(length):
        roll = rng.random()
        if roll < 0.15:
            out.append(rng.choice(LINE_BREAKS))
        elif roll < 0.2:
            out.append("<![CDATA[" + rng.choice(["a < b & c", "thumb ", "x]]y", "\n", "\r\n"]) + "]]>")
        elif roll < 0.23:
            out.append("<!-- a comment -->")
        elif roll < 0.26:
            out.append("&#" + str(rng.choice([65, 233, 0x65E5, 0x1F408])) + ";")
        else:
            out.append(escaped(rng.choice(pieces), rng))
    return "".join(out)


def title(rng, pieces):
    roll = rng.random()
    if roll < 0.05:
        return escaped("T" * rng.choice([250, 251, 300]), rng)
    if roll < 0.08:
        return escaped("\u00e9" * rng.choice([125, 126]), rng)  # 250 or 252 bytes
    if roll < 0.1:
        return ""
    return content(rng, pieces, rng.randint(1, 4))


def text_element(rng, pieces):
    roll = rng.random()
    attributes = ' xml:space="preserve"' if rng.random() < 0.5 else ""
    if roll < 0.05:
        return ""  # no text at all
    if roll < 0.1:
        return '<text deleted="deleted" />'
    if roll < 0.15:
        return "<text%s />" % attributes
    inner = content(rng, pieces, rng.randint(0, 40))
    if rng.random() < 0.03:
        inner += "<b>nested" + content(rng, pieces, 2) + "</b>" + content(rng, pieces, 2)
    return "<text bytes=\"%d\"%s>%s</text>" % (len(inner), attributes, inner)


def revision(rng, pieces, schema):
    parts = ["<id>%d</id>" % rng.randint(1, 10**9), "<timestamp>2026-01-01T00:00:00Z</timestamp>",
             "<contributor><username>%s</username><id>7</id></contributor>" % escaped("Some one", rng),
             "<comment>%s</comment>" % content(rng, pieces, 2), "<model>wikitext</model>",
             "<format>text/x-wiki</format>", text_element(rng, pieces)]
    if rng.random() < 0.1:
        parts.append(text_element(rng, pieces))  # a second <text>: only the first counts
    if rng.random() < 0.05:
        parts.insert(0, "<x:text %s>foreign</x:text>" % FOREIGN)  # of another namespace: no text
    if schema == "0.11" and rng.random() < 0.2:
        parts.append("<content><role>mediainfo</role><origin>1</origin><model>json</model>"
                     "<format>application/json</format>%s</content>" % text_element(rng, pieces))
    parts.append("<sha1>abc</sha1>")
    return "<revision>" + "\n".join(parts) + "</revision>"


def page(rng, pieces, schema, number):
    parts = ["<title>%s</title>" % title(rng, pieces)]
    if rng.random() < 0.05:
        parts.insert(0, "<x:title %s>foreign</x:title><x:redirect %s/>" % (FOREIGN, FOREIGN))
    ns = rng.choice(NAMESPACES)
    if ns is not None:
        parts.append("<ns>%s</ns>" % ns)
    parts.append("<id>%d</id>" % number)
    if rng.random() < 0.15:
        parts.append('<redirect title="%s" />' % escaped("Elsewhere", rng))
    if rng.random() < 0.05:
        parts.append("<upload><timestamp>x</timestamp><text>an upload's text</text></upload>")
    if rng.random() < 0.03:
        parts.append("<title>a second title</title><ns>99</ns>")
    for _ in range(rng.choice([0, 1, 1, 1, 2, 3])):
        parts.append(revision(rng, pieces, schema))
    return "<page>\n" + "\n".join(parts) + "\n</page>"


def pieces_from(articles):
    pieces = list(PIECES)
    try:
        with open(articles, "rb") as file:
            lines = file.read().decode("utf-8", "replace").split("\r\n")
    except OSError:
        return pieces
    for text in lines[1::3]:
        for start in range(0, min(len(text), 2000), 97):
            pieces.append(text[start:start + 60])
    return pieces


def main():
    seed, output = int(sys.argv[1]), sys.argv[2]
    pieces = pieces_from(sys.argv[3]) if len(sys.argv) > 3 else list(PIECES)
    rng = random.Random(seed)
    schema = rng.choice(SCHEMAS)
    encoding = rng.choice(ENCODINGS)
    prefixed = rng.random() < 0.2
    out = []
    if rng.random() < 0.5:
        out.append('<?xml version="1.0" encoding="%s"?>\n' % ("UTF-8" if encoding == "utf-8" else "UTF-16"))
    out.append('<mediawiki xmlns="http://www.mediawiki.org/xml/export-%s/" version="%s" xml:lang="en">\n'
               % (schema, schema))
    out.append("<siteinfo><sitename>Test</sitename><namespaces>"
               '<namespace key="0" case="first-letter" /></namespaces></siteinfo>\n')
    for number in range(rng.randint(0, 60)):
        if rng.random() < 0.05:
            out.append("<logitem><id>1</id><text>a log item's text</text></logitem>\n")
        out.append(page(rng, pieces, schema, number) + "\n")
    out.append("</mediawiki>\n")
    document = "".join(out)
    if prefixed:
        # Every tag of the export's namespace with the prefix mw: (character
        # data holds no "<" before a letter: it is written &lt;).
        document = re.sub(r"<(/?)(?!x:)([A-Za-z])", r"<\1mw:\2", document)
        document = document.replace("<mw:mediawiki xmlns=", "<mw:mediawiki xmlns:mw=", 1)
    with open(output, "wb") as file:
        file.write(document.encode(encoding))


if __name__ == "__main__":
    main()
