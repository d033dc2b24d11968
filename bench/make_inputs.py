#!/usr/bin/env python3
"""Writes the benchmark inputs into a directory, each in a full and a half size.

    make_inputs.py OUT_DIR CORPUS

typical      the real articles repeated with numbered titles, about 100 MB
short        short records (a title, a short text line with an image link, an empty line), about 20 MB
adversarial  16 records whose text line is about 1 MB of near-misses ("thum thu th ") ending in 300 markers
long_lines   records whose text and closing lines hold exactly 1,023,999 bytes
hard         48 records whose 1 MB text line is 500 KB of near-misses ("thuxb thum thu ") and then 500 KB
             of one family of markers that make the rules run in turn, the family changing from record
             to record: adjacent markers ("thumbthumb<"), more than 100 markers of one rule ("thumb|"),
             deletions that bring new markers together ("ththumb umb ")

The inputs are kept between runs; a stamp file beside them records the corpus (path, size, time of
change, SHA-256) and this script's own SHA-256, and all inputs are made anew when either changes.
"""
import hashlib
import json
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


HARD_FAMILIES = [b"thumbthumb<", b"thumb|", b"ththumb umb "]


def hard(count):
    half = 500_000
    near_misses = (b"thuxb thum thu " * (half // 15 + 1))[:half]
    out = []
    for n in range(count):
        family = HARD_FAMILIES[n % len(HARD_FAMILIES)]
        text = near_misses + family * (half // len(family))
        out.append(b"Hard %d\r\n%s\r\n\r\n" % (n, text))
    return b"".join(out)


def long_lines(articles, count):
    text = b" ".join(article[1] for article in articles)
    while len(text) < MAX_LINE_LENGTH:
        text += text
    line = text[:MAX_LINE_LENGTH]
    return b"".join(b"Long %d\r\n%s\r\n%s\r\n" % (n, line, line) for n in range(count))


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def main():
    out_dir, corpus_path = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    with open(corpus_path, "rb") as f:
        corpus = f.read()
    with open(__file__, "rb") as f:
        script = f.read()
    corpus_stat = os.stat(corpus_path)
    stamp = {
        "corpus": os.path.abspath(corpus_path),
        "size": corpus_stat.st_size,
        "mtime_ns": corpus_stat.st_mtime_ns,
        "sha256": sha256(corpus),
        "make_inputs.py": sha256(script),
    }
    stamp_path = os.path.join(out_dir, "inputs.stamp")
    try:
        with open(stamp_path) as f:
            old_stamp = json.load(f)
    except (OSError, ValueError):
        old_stamp = None
    makers = {
        "typical": lambda scale: typical(articles, 100_000_000 // scale),
        "short": lambda scale: short(20_000_000 // scale),
        "adversarial": lambda scale: adversarial(16 // scale),
        "long_lines": lambda scale: long_lines(articles, 32 // scale),
        "hard": lambda scale: hard(48 // scale),
    }
    paths = [(name, suffix, scale, os.path.join(out_dir, name + suffix + ".txt"))
             for name in makers for suffix, scale in (("", 1), ("_half", 2))]
    if old_stamp == stamp and all(os.path.exists(path) for *_, path in paths):
        return
    print(f"making the benchmark inputs in {out_dir} from {corpus_path}", file=sys.stderr)
    if os.path.exists(stamp_path):
        os.remove(stamp_path)
    articles = records(corpus)
    for name, suffix, scale, path in paths:
        data = makers[name](scale)
        with open(path + ".part", "wb") as f:
            f.write(data)
        os.replace(path + ".part", path)
    with open(stamp_path, "w") as f:
        json.dump(stamp, f, indent=1)


if __name__ == "__main__":
    main()
