#!/usr/bin/python3
"""Runs the `zelvora` examples that a document shows with their output, and checks that the
built program prints those lines.

  documented_examples.py [--folder DIR] ZELVORA DOCUMENT...

DOCUMENT: a manual page (roff, also gzipped: its .nf/.fi blocks) or a Markdown file (its
untyped ``` blocks). In a block, a line `$ zelvora ARGUMENTS` starts an example and the lines
up to the next `$ ` line are what it prints, standard error and output as a terminal shows
them; a line `...` stands for one or more lines left out. Examples that use the shell (pipes,
redirections, wildcards) or show no output are not run. ZELVORA runs in DIR (default: the
current folder) under the name `zelvora`, as the examples call it.
Prints one line per example run; exits 1 when one prints other lines than the document shows,
77 when DIR is missing.
"""
import argparse
import gzip
import os
import re
import shlex
import subprocess
import sys

SHELL_CHARACTERS = set("|&;<>*?`$()\\'\"")
ELISION = "..."


def roff_blocks(text):
    """The lines of each .nf ... .fi block, with the escapes the examples use undone."""
    blocks, current = [], None
    for line in text.splitlines():
        if line.startswith(".nf"):
            current = []
        elif line.startswith(".fi"):
            if current is not None:
                blocks.append(current)
            current = None
        elif current is not None:
            line = line.replace("\\&", "").replace("\\-", "-").replace("\\e", "\\")
            current.append(line)
    return blocks


def markdown_blocks(text):
    """The lines of each fenced block without a language (the transcripts)."""
    blocks, current, fenced = [], None, False
    for line in text.splitlines():
        if line.lstrip().startswith("```"):
            if fenced and current is not None:
                blocks.append(current)
            current = [] if not fenced and line == "```" else None
            fenced = not fenced
        elif current is not None:
            current.append(line)
    return blocks


def examples(blocks):
    """(arguments, expected lines) for each example that can run without a shell."""
    found = []
    for block in blocks:
        command, expected = None, []
        for line in block + ["$ "]:
            if line.startswith("$ "):
                if command is not None and expected:
                    found.append((command, expected))
                command, expected = None, []
                words = line[2:].strip()
                if re.match(r"zelvora(\s|$)", words) and not SHELL_CHARACTERS & set(words):
                    command = shlex.split(words)[1:]
            elif command is not None:
                expected.append(line)
    return found


def matches(expected, actual):
    """Whether `actual` is `expected` with each `...` standing for one or more lines."""
    if not expected:
        return not actual
    if expected[0] == ELISION:
        return any(matches(expected[1:], actual[skip:]) for skip in range(1, len(actual) + 1))
    return bool(actual) and actual[0] == expected[0] and matches(expected[1:], actual[1:])


def read_document(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8") as file:
        text = file.read()
    manual_page = re.search(r"\.[1-9]$", path.removesuffix(".gz"))
    return roff_blocks(text) if manual_page else markdown_blocks(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", default=".")
    parser.add_argument("zelvora")
    parser.add_argument("documents", nargs="+")
    arguments = parser.parse_args()
    program = os.path.abspath(arguments.zelvora)  # it runs in another folder
    if not os.path.isdir(arguments.folder):
        print(f"SKIP: no folder {arguments.folder}, where the examples' files are")
        return 77
    failed = 0
    for document in arguments.documents:
        found = examples(read_document(document))
        if not found:
            print(f"FAIL {document}: no zelvora example with its output")
            failed += 1
        for command, expected in found:
            done = subprocess.run(["zelvora"] + command, executable=program, cwd=arguments.folder,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
            actual = done.stdout.decode("utf-8", "surrogateescape").splitlines()
            shown = shlex.join(["zelvora"] + command)
            if matches(expected, actual):
                print(f"PASS {document}: $ {shown} ({len(expected)} lines shown, {len(actual)} printed)")
                continue
            failed += 1
            print(f"FAIL {document}: $ {shown} in {arguments.folder} printed other lines than shown.")
            print("  shown:\n" + "".join(f"    {line}\n" for line in expected), end="")
            print("  printed:\n" + "".join(f"    {line}\n" for line in actual), end="")
    return 1 if failed else 0


sys.exit(main())
