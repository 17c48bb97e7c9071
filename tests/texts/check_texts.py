#!/usr/bin/env python3
"""Fails when a text of the program is written with a straight apostrophe (don't, the
tool's) or three dots where the user should read ’ and ….

Every string literal of the C++ sources counts, except the formats and arguments of log
calls (`.info(…)`, `.warn(…)`, …: only the log file reads them) and raw strings (scripts,
JSON). Texts reach the user from far away (an updater error becomes a notice, a tool error
a page), so the rule holds for all of them rather than for a guessed list.

Usage: check_texts.py <folder>… ; prints each offending literal as file:line and exits 1.
"""
import pathlib
import re
import sys

LOG_CALLS = {"trace", "debug", "info", "warn", "error", "critical"}
# A letter, a straight apostrophe, a letter: a contraction or a possessive.
STRAIGHT_APOSTROPHE = re.compile(r"[A-Za-z]'[A-Za-z]")
THREE_DOTS = re.compile(r"\.\.\.")
IDENT = re.compile(r"[A-Za-z0-9_]")
CHAR_PREFIXES = {"u8", "u", "U", "L"}


def preceding_call(source, at):
    """The name before the "(" at `at` and whether a "." or "->" comes before the name."""
    i = at - 1
    while i >= 0 and source[i] in " \t\n":
        i -= 1
    end = i + 1
    while i >= 0 and IDENT.match(source[i]):
        i -= 1
    name = source[i + 1:end]
    member = source[max(0, i - 1):i + 1] == "->" or (i >= 0 and source[i] == ".")
    return name, member


def literals(source):
    """Yields (line, text, inside_log_call) for each ordinary string literal."""
    calls = []  # one entry per open "(": whether it opens a log call
    i, n, line = 0, len(source), 1
    while i < n:
        c = source[i]
        if c == "\n":
            line += 1
            i += 1
        elif source.startswith("//", i):
            end = source.find("\n", i)
            i = n if end < 0 else end
        elif source.startswith("/*", i):
            end = source.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += source.count("\n", i, end)
            i = end
        elif c == "R" and source.startswith('R"', i) and not (i > 0 and IDENT.match(source[i - 1]) and
                                                               source[i - 2:i] != "u8"):
            open_paren = source.find("(", i + 2)
            delimiter = ")" + source[i + 2:open_paren] + '"'
            end = source.find(delimiter, open_paren)
            end = n if end < 0 else end + len(delimiter)
            line += source.count("\n", i, end)
            i = end
        elif c == '"':
            j = i + 1
            while j < n and source[j] != '"':
                j += 2 if source[j] == "\\" else 1
            yield line, source[i + 1:j], any(calls)
            i = j + 1
        elif c == "'":
            k = i - 1
            while k >= 0 and IDENT.match(source[k]):
                k -= 1
            word = source[k + 1:i]
            if word and word not in CHAR_PREFIXES:
                i += 1  # a digit separator (1'000)
                continue
            j = i + 1
            while j < n and source[j] != "'":
                j += 2 if source[j] == "\\" else 1
            i = j + 1
        elif c == "(":
            name, member = preceding_call(source, i)
            calls.append(member and name in LOG_CALLS)
            i += 1
        elif c == ")":
            if calls:
                calls.pop()
            i += 1
        else:
            i += 1


def check(path):
    found = []
    source = path.read_text(encoding="utf-8")
    for line, text, logged in literals(source):
        if logged:
            continue
        if STRAIGHT_APOSTROPHE.search(text) or THREE_DOTS.search(text):
            found.append(f"{path}:{line}: \"{text}\" (write ’ and …)")
    return found


def main(folders):
    found = []
    for folder in folders:
        for path in sorted(pathlib.Path(folder).rglob("*")):
            if path.suffix in {".cpp", ".h"}:
                found += check(path)
    print("\n".join(found) if found else "every text is typographic")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
