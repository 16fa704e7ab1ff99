#!/usr/bin/env python3
''''exec /usr/bin/python3 "$0" "$@" # '''
# Holds the sizes a newcomer can read at once: no source file over 350 lines, and, in the
# kernel side's C (*.bpf.c, *.bpf.h: clang-tidy, which holds the C++ functions to 60 lines,
# never reads them), no top-level function over 60 lines, counted as clang-tidy counts: from
# the line of the body's opening brace to that of its closing one.
# The line above lets a shell that is handed this file start python3 on it.
USAGE = """usage: check-sizes.py FILE...
Names each file over 350 lines and each *.bpf.* function over 60 (FILE:LINE: what is too
long); ends 1 if there is one."""
import re
import sys

MAX_FILE_LINES = 350
MAX_FUNCTION_LINES = 60

# What may stand between two top-level declarations without being code: comments, strings
# and character constants (which may hold a brace), and preprocessor lines.
TOKEN = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|^[ \t]*#(?:\\\n|[^\n])*|[{};]',
                   re.S | re.M)
NAME = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\s*\(")


def functions(text):
    """(name, line of the opening brace, lines) of each top-level function definition: a brace
    opened at the top level after a parameter list, not after '=' (an initializer) nor after
    struct, union or enum."""
    out = []
    depth, head_start, open_at, name = 0, 0, None, None
    for m in TOKEN.finditer(text):
        t = m.group(0)
        if t not in "{};":
            continue
        if t == "{":
            if depth == 0:
                plain = re.sub(r"//[^\n]*|/\*.*?\*/|\bSEC\s*\([^)]*\)", "", text[head_start:m.start()], flags=re.S)
                found = NAME.search(plain)
                before = plain.split("(")[0]
                if found and ")" in plain and "=" not in before \
                        and not re.search(r"\b(struct|union|enum)\s*[A-Za-z_]*\s*$", before):
                    open_at, name = m.start(), found.group(1)
                    # A program written through a macro (BPF_PROG(name, ...)) is named by
                    # the macro's first argument.
                    macro = re.match(r"[A-Z_0-9]+\(\s*([A-Za-z_][A-Za-z0-9_]*)", plain[found.start():])
                    if name.isupper() and macro:
                        name = macro.group(1)
                else:
                    open_at, name = None, None
            depth += 1
        elif t == "}":
            depth = max(depth - 1, 0)
            if depth == 0:
                if open_at is not None:
                    first = text.count("\n", 0, open_at) + 1
                    lines = text.count("\n", open_at, m.start())
                    out.append((name, first, lines))
                open_at, name = None, None
                head_start = m.end()
        elif depth == 0:
            head_start = m.end()
    return out


def main(paths):
    if not paths or paths[0].startswith("-"):
        asked = paths[:1] in (["-h"], ["--help"])
        if paths and not asked:
            print(f"check-sizes.py: unknown option '{paths[0]}'", file=sys.stderr)
        print(USAGE, file=sys.stdout if asked else sys.stderr)
        return 0 if asked else 2
    found = False
    for path in paths:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError as e:
            print(f"check-sizes.py: {path}: {e.strerror}", file=sys.stderr)
            return 1
        count = text.count("\n") + (0 if text.endswith("\n") or not text else 1)
        if count > MAX_FILE_LINES:
            print(f"{path}:1: {count} lines, over {MAX_FILE_LINES}")
            found = True
        if ".bpf." not in path:
            continue
        for name, line, lines in functions(text):
            if lines > MAX_FUNCTION_LINES:
                print(f"{path}:{line}: function {name} is {lines} lines, over {MAX_FUNCTION_LINES}")
                found = True
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
