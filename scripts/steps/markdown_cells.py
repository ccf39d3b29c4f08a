#!/usr/bin/env python3
"""The static checks' look at the Markdown files' tables: a cell longer than
LIMIT characters is a finding, named by its file, line and column. A table
cell states one fact in a few lines; what needs more goes in the text.

    markdown_cells.py FILE...

Exits 1 when a cell is too long, naming each.
"""
import re
import sys

LIMIT = 600


def cells(line):
    """The cells of a Markdown table row (a pipe inside a code span, written
    as \\|, stays in its cell)."""
    return [cell.strip() for cell in re.split(r"(?<!\\)\|", line.strip().strip("|"))]


def main(paths):
    found = 0
    for path in paths:
        with open(path, encoding="utf-8") as file:
            for number, line in enumerate(file, 1):
                if not line.lstrip().startswith("|"):
                    continue
                for column, cell in enumerate(cells(line), 1):
                    if len(cell) > LIMIT:
                        found += 1
                        print("%s:%d: column %d: a table cell of %d characters (at most %d)"
                              % (path, number, column, len(cell), LIMIT))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
