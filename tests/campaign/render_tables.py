#!/usr/bin/python3
"""The campaign's tables as GitHub and GitLab show them: Markdown rendered with its tables extension.
Every block of rows must come out as a table with a header row, and no row may be left as a paragraph.
    render_tables.py FILE.md...
"""
import re
import sys

import markdown


def check(path):
    text = open(path, encoding="utf-8").read()
    blocks = [b for b in text.split("\n\n") if b.startswith("|")]
    if not blocks:
        return f"{path}: no table in it"
    html = markdown.markdown(text, extensions=["tables"])
    tables = html.count("<table>")
    if tables != len(blocks):
        return f"{path}: {len(blocks)} blocks of rows, {tables} tables rendered"
    if html.count("<thead>") != tables:
        return f"{path}: a table without its header row"
    for paragraph in re.findall(r"<p>(.*?)</p>", html, re.S):
        if "|" in paragraph:
            return f"{path}: rows rendered as a paragraph: {paragraph[:80]!r}"
    rows = sum(b.strip("\n").count("\n") - 1 for b in blocks)
    rendered = len(re.findall(r"<tr>\s*<td>[^<]", html))  # an empty table gets one empty row
    if rendered != rows:
        return f"{path}: {rows} rows, {rendered} rendered"
    return None


def main():
    failures = [f for f in map(check, sys.argv[1:]) if f]
    for f in failures:
        print("render_tables:", f, file=sys.stderr)
    if not sys.argv[1:]:
        failures.append("no file given")
    print(f"render_tables: {len(sys.argv) - 1} files, {'FAILED' if failures else 'every table rendered'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
