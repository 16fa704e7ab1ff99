#!/usr/bin/env python3
''''exec /usr/bin/python3 "$0" "$@" # '''
# Finds every command substitution of the shell scripts named that is not checked: each must be
# assigned alone to a variable, its status tested (x=$(cmd) || fail), never inside a loop's
# word list, a test, an argument or a declaration (local x=$(cmd) hides the status). A
# substitution that could not run (bash could not make its pipe, or fork) gives nothing with a
# status of 0, so one in a word list runs its loop zero times and one in a test compares
# nothing, unsaid. Code inside single quotes (bash -c '...') is not looked into.
# The line above lets a shell that is handed this file start python3 on it.
USAGE = """usage: check-substitutions.py FILE...
Names each unchecked command substitution (FILE:LINE: what is wrong); ends 1 if there is one."""
import re
import sys

NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])?\+?=\"?$")
LEAD = re.compile(r"(^|[;&|{(]|\bthen|\bdo|\belse|\bif|\bwhile|\buntil|!)\s*$")

def scan(text):
    """(start, end) of every command substitution: end is the offset after its ')', -1 for a
    backquoted one, None for one in a here-document."""
    out = []
    i, n = 0, len(text)
    stack = []  # the substitutions open, innermost last
    state = ["n"]  # n: plain, d: in double quotes, s: in a substitution, p: in a ( inside one
    heredocs = []
    while i < n:
        c = text[i]
        st = state[-1]
        if c == '\n' and heredocs and st in 'nsp':
            # A here-document's body: a substitution in an unquoted one is an argument's.
            j = i + 1
            for word, quoted in heredocs:
                while j < n:
                    e = text.find('\n', j)
                    e = n if e == -1 else e
                    line = text[j:e]
                    if not quoted:
                        for m in re.finditer(r"\$\((?!\()", line):
                            out.append((j + m.start(), None))
                    j = e + 1
                    if line.strip() == word:
                        break
            heredocs = []
            i = j
            continue
        if st in 'nsp':
            if c == '\\':
                i += 2; continue
            if c == '#' and (i == 0 or text[i-1] in ' \t\n;'):
                e = text.find('\n', i); i = n if e == -1 else e; continue
            if c == "'":
                e = text.find("'", i + 1); i = n if e == -1 else e + 1; continue
            if c == '"':
                state.append('d'); i += 1; continue
            if text.startswith('<<<', i):
                # A here-string: its word is read on this line, as any other word.
                i += 3; continue
            m = re.match(r"<<-?\s*(['\"]?)([A-Za-z_]+)\1", text[i:])
            if m:
                heredocs.append((m.group(2), m.group(1) != ''))
                i += m.end(); continue
            # A subshell or a process substitution inside a substitution: its ')' is not the
            # substitution's.
            if c == '(' and st in 'sp':
                state.append('p'); i += 1; continue
            if c == ')' and st == 'p':
                state.pop(); i += 1; continue
            if c == ')' and st == 's':
                start = stack.pop(); state.pop(); out[start] = (out[start][0], i + 1); i += 1; continue
        elif st == 'd':
            if c == '\\':
                i += 2; continue
            if c == '"':
                state.pop(); i += 1; continue
        if text.startswith('$((', i):
            # Arithmetic, not a substitution.
            depth, j = 0, i + 1
            while j < n:
                if text[j] == '(':
                    depth += 1
                elif text[j] == ')':
                    depth -= 1
                    if depth == 0:
                        break
                j += 1
            i = j + 1; continue
        if text.startswith('$(', i):
            out.append((i, None)); stack.append(len(out) - 1); state.append('s'); i += 2; continue
        if c == '`':
            out.append((i, -1)); i += 1; continue
        i += 1
    return out

def checked(text, start, end):
    if end == -1:
        return "a backquoted substitution"
    if end is None:
        return "a substitution in a here-document"
    line_from = text.rfind('\n', 0, start) + 1
    before = text[line_from:start]
    m = re.search(r"(\S+)$", before)
    word = m.group(1) if m else ""
    if not NAME.match(word):
        return "a substitution inside a word (an argument, a test, a loop's list)"
    if word.startswith(("local", "export", "declare", "readonly")):
        return "a substitution whose status a declaration hides"
    lead = before[: len(before) - len(word)]
    if re.search(r"\b(local|export|declare|readonly|typeset)\s", lead) or not LEAD.search(lead):
        return "a substitution assigned where its status is lost"
    after = text[end:]
    if word.endswith('"'):
        if not after.startswith('"'):
            return "a substitution inside a word"
        after = after[1:]
    if re.match(r"[ \t]*(\|\||&&)", after) or re.match(r"[ \t]*;?[ \t]*(then|do)\b", after) and re.search(r"\b(if|while|until)\s*!?\s*$", lead):
        return None
    return "a substitution whose status is not tested (x=$(cmd) || ...)"

if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
    asked = sys.argv[1:2] in (["-h"], ["--help"])
    if not asked and len(sys.argv) > 1:
        print("check-substitutions.py: unknown option '%s'" % sys.argv[1], file=sys.stderr)
    print(USAGE, file=sys.stdout if asked else sys.stderr)
    sys.exit(0 if asked else 2)
bad = 0
for path in sys.argv[1:]:
    text = open(path, errors="replace").read()
    for start, end in scan(text):
        why = checked(text, start, end)
        if why:
            line = text.count('\n', 0, start) + 1
            print("%s:%d: %s" % (path, line, why))
            bad += 1
sys.exit(1 if bad else 0)
