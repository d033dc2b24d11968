#!/usr/bin/env python3
"""Writes the benchmark inputs into a directory, each in a full and a half size.

    make_inputs.py OUT_DIR CORPUS

typical      the real articles repeated with numbered titles, about 100 MB
short        short records (a title, a short text line with an image link, an empty line), about 20 MB
adversarial  16 records whose text line is about 1 MB of near-misses ("thum thu th ") ending in 300 markers
long_lines   records whose text and closing lines hold exactly 1,023,999 bytes
"""
import os
import sys

MAX_LINE_LENGTH = 1_023_999


def records(corpus):
    lines = corpus.split(b"\r\n")
    return [lines[i:i + 3] for i in range(0, len(lines) - 2, 3)]


def typical(articles, size):
    out, copy = [], 0
    total = 0
    while total < size:
        copy += 1
        for title, text, closing in articles:
            record = b"%s (copy %d)\r\n%s\r\n%s\r\n" % (title, copy, text, closing)
            out.append(record)
            total += len(record)
    return b"".join(out)


def short(size):
    out, total, n = [], 0, 0
    while total < size:
        n += 1
        record = b"Title %d\r\n[[File:Picture %d.jpg|thumb|A caption]] A short text, thumb. end\r\n\r\n" % (n, n)
        out.append(record)
        total += len(record)
    return b"".join(out)


def adversarial(count):
    body = b"thum thu th " * (1_000_000 // 12)
    markers = b"".join([b"thumb ", b"thumb<", b"thumb|"][i % 3] for i in range(300))
    text = body + markers
    return b"".join(b"Adversarial %d\r\n%s\r\n\r\n" % (n, text) for n in range(count))


def long_lines(articles, count):
    text = b" ".join(article[1] for article in articles)
    while len(text) < MAX_LINE_LENGTH:
        text += text
    line = text[:MAX_LINE_LENGTH]
    return b"".join(b"Long %d\r\n%s\r\n%s\r\n" % (n, line, line) for n in range(count))


def main():
    out_dir, corpus_path = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    with open(corpus_path, "rb") as f:
        articles = records(f.read())
    makers = {
        "typical": lambda scale: typical(articles, 100_000_000 // scale),
        "short": lambda scale: short(20_000_000 // scale),
        "adversarial": lambda scale: adversarial(16 // scale),
        "long_lines": lambda scale: long_lines(articles, 32 // scale),
    }
    for name, make in makers.items():
        for suffix, scale in (("", 1), ("_half", 2)):
            path = os.path.join(out_dir, name + suffix + ".txt")
            if not os.path.exists(path):
                data = make(scale)
                with open(path + ".part", "wb") as f:
                    f.write(data)
                os.replace(path + ".part", path)


if __name__ == "__main__":
    main()
