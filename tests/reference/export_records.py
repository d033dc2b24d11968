#!/usr/bin/env python3
"""The three-line form of a MediaWiki export, written as plainly as possible.

wiki_filter_dump's export reader is checked against this: the same export
must give the same records. It is written apart from the program, on
Python's own XML parser (xml.etree), and takes the rules from README:

  one record per <page> child of the <mediawiki> root, in file order;
  elements count by their namespace and local name: those of the root's
  namespace (or of none, when the root has none), whatever their prefix;
  an element of another namespace is ignored with all inside it;
  head line: the character data directly inside the page's first <title>;
  text line: that of the first <text> child of the page's last <revision>,
             empty when there is none, or it is marked deleted;
  closing line: empty;
  in both lines each CR LF pair, and each CR or LF left, becomes one space;
  a page whose head or text line is over MAX_LINE_LENGTH bytes (UTF-8) is
  left out, as are pages outside --namespace and, with --skip-redirects,
  redirects.

Usage: export_records.py EXPORT [--namespace N]... [--skip-redirects]
writes the records, each line ending in LF, to the standard output.
"""

import argparse
import re
import sys
import xml.etree.ElementTree as ET

MAX_LINE_LENGTH = 1_023_999
LINE_BREAKS = re.compile(r"\r\n|\r|\n")
NUMBER = re.compile(r"-?[0-9]{1,18}")


def split(tag):
    """An element's namespace ("" for none) and local name."""
    if tag.startswith("{"):
        space, _, name = tag[1:].partition("}")
        return space, name
    return "", tag


def children(element, name):
    """The children `name` of the export's namespace, the root's: the
    element's own, as each element taken from is of it."""
    space = split(element.tag)[0]
    return [child for child in element if split(child.tag) == (space, name)]


def direct_text(element):
    """The character data directly inside an element, around its children."""
    parts = [element.text or ""]
    parts += [child.tail or "" for child in element]
    return LINE_BREAKS.sub(" ", "".join(parts))


def page_records(root, namespaces, skip_redirects):
    for page in children(root, "page"):
        titles = children(page, "title")
        title = direct_text(titles[0]) if titles else ""
        ns_elements = children(page, "ns")
        ns = None
        if ns_elements and NUMBER.fullmatch(direct_text(ns_elements[0])):
            ns = int(direct_text(ns_elements[0]))
        if namespaces and ns not in namespaces:
            continue
        if skip_redirects and children(page, "redirect"):
            continue
        text = ""
        revisions = children(page, "revision")
        if revisions:
            texts = children(revisions[-1], "text")
            if texts and "deleted" not in texts[0].attrib:
                text = direct_text(texts[0])
        head = title.encode("utf-8", "surrogateescape")
        body = text.encode("utf-8", "surrogateescape")
        if len(head) > MAX_LINE_LENGTH or len(body) > MAX_LINE_LENGTH:
            continue
        yield head + b"\n" + body + b"\n\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("export")
    parser.add_argument("--namespace", type=int, action="append", default=[])
    parser.add_argument("--skip-redirects", action="store_true")
    arguments = parser.parse_args()
    root = ET.parse(arguments.export).getroot()
    if split(root.tag)[1] != "mediawiki":
        sys.exit("not a MediaWiki export")
    out = sys.stdout.buffer
    for record in page_records(root, arguments.namespace, arguments.skip_redirects):
        out.write(record)


if __name__ == "__main__":
    main()
