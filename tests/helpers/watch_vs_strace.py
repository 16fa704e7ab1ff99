"""Holds what `ipc_watch --json` showed to what strace saw of the same calls.

Usage: watch_vs_strace.py STRACE_PREFIX WATCH_JSON

STRACE_PREFIX is the -o of `strace -f -ff -qq -ttt -X raw -xx -s 65536 -e signal=none
-e trace=msgsnd,msgrcv,msgget,msgctl,clone,clone3,fork,vfork`: one file a thread, PREFIX.TID,
each in that thread's order, each call with when strace saw it begin. A call began after that
and ended before the thread's next call began: that span holds the kernel's own (strace's -T
does not: it starts its clock after it printed the call's time). WATCH_JSON holds ipc_watch's lines. Prints one line a check,
"check NAME ok JUDGED" or "check NAME FAIL JUDGED FAILED", each failure followed by up to
three lines "  example: ..." of what differed, then "seen ..." with what strace saw. Exits 0
once it could read both sides, whatever the checks found; 1 when a side could not be read.

The rule held: every call strace saw that ipc_watch shows (every msgsnd and msgrcv, every
msgget that made a queue or was refused making one, every msgctl IPC_RMID and IPC_SET) is shown
exactly once, by the thread and process that made it, in each thread's order, with its queue,
its result or error, and for a send the type and bytes the kernel took at its entry, for a
receive or a copy the type and bytes it delivered: every byte, or for a text longer than a
record carries (TEXT_MAX) its first TEXT_MAX bytes with `captured` saying TEXT_MAX of `size`;
nothing else is shown. Of the msgget calls under IPC_CREAT alone that opened one queue of a
key, one made it and the others found it: the watch shows as made either one call that may
have made it (none other ended before it began), or more, each of whose spans meets that of
one that may have made it (told made "by it or by one beside it"); never one that began after
another had found the queue and met no such call. A
hand-off names a thread that sent that message on that queue, and a removal counts what
strace's calls left on the queue (a receive that failed to copy its message out took it).
"""
import base64
import collections
import difflib
import glob
import json
import re
import sys

MSG_NOERROR = 0o10000
MSG_EXCEPT = 0o20000
MSG_COPY = 0o40000
IPC_NOWAIT = 0o4000
IPC_CREAT = 0o1000
IPC_EXCL = 0o2000
CLONE_THREAD = 0x10000
# The most bytes of a text a record of the watch carries.
TEXT_MAX = 8192
# strace's times are to the microsecond: spans are widened by as much.
SLACK = 1e-6

LINE = re.compile(r'^(?P<at>\d+\.\d+) (?P<name>\w+)\((?P<args>.*)\)\s+= (?P<ret>-?\d+|\?)'
                  r'(?: (?P<err>E\w+) \([^)]*\))?$')
BUFFER = re.compile(r'^\{mtype=(?P<type>-?\d+), mtext="(?P<text>[^"]*)"(?P<cut>\.\.\.)?\}$')


def number(word):
    """A number as strace -X raw prints it: hexadecimal, octal (a leading 0), decimal, or
    several joined by |."""
    total = 0
    for part in word.strip().split('|'):
        if part.startswith('0x'):
            total |= int(part, 16)
        elif part.startswith('0') and len(part) > 1:
            total |= int(part, 8)
        else:
            total |= int(part)
    return total


# With -xx every byte of a string is \xHH: no quote stands inside one.
TOKEN = re.compile(r'"[^"]*"|[{}\[\],]')


def split_args(args):
    """The top-level arguments of a call, commas inside braces and quotes left alone."""
    out, depth, start = [], 0, 0
    for m in TOKEN.finditer(args):
        c = m.group()
        if c in '{[':
            depth += 1
        elif c in '}]':
            depth -= 1
        elif c == ',' and depth == 0:
            out.append(args[start:m.start()].strip())
            start = m.end()
    out.append(args[start:].strip())
    return out


def buffer_of(arg):
    """(type, bytes, whole) of a message buffer strace decoded, or None for a bare address."""
    m = BUFFER.match(arg)
    if not m:
        return None
    text = m.group('text')
    data = bytes.fromhex(text.replace('\\x', ''))
    if len(text) != 4 * len(data):
        raise ValueError('a text not all in \\xHH: ' + arg[:200])
    return int(m.group('type')), data, m.group('cut') is None


class Call:
    """One call as strace saw it, with what ipc_watch must show of it (kind None: nothing)."""

    def __init__(self, tid, index, line):
        self.tid, self.index, self.line = tid, index, line
        m = LINE.match(line)
        if not m:
            raise ValueError('strace line not understood: ' + line[:200])
        self.name = self.call = m.group('name')
        self.begin = float(m.group('at'))
        self.end = float('inf')  # the thread's next call's beginning, where it made one
        self.args = split_args(m.group('args'))
        self.ret = None if m.group('ret') == '?' else int(m.group('ret'))
        self.error = m.group('err')
        if self.ret is None or (self.ret < 0 and self.error is None):
            raise ValueError('a call with no result: ' + line[:200])
        self.kind = None
        self.queue = None
        self.type = None
        self.bytes = None
        self.size = None
        self.asked = None
        self.flags = None
        self.child = None
        self.thread = False
        self.ipc_key = None
        self.may_have_made = False  # an msgget under IPC_CREAT alone: made its queue, or found it
        getattr(self, 'read_' + self.name, lambda: None)()

    def failed(self):
        return self.ret < 0

    def read_msgsnd(self):
        self.call = 'msgsnd'
        self.queue = number(self.args[0])
        self.kind = 'refused' if self.failed() else 'send'
        if not self.failed():
            self.size = number(self.args[2])
            buf = buffer_of(self.args[1])
            if buf is None or not buf[2] or len(buf[1]) != self.size:
                raise ValueError('a send whose bytes strace did not show whole: ' + self.line[:200])
            self.type, self.bytes = buf[0], buf[1]

    def read_msgrcv(self):
        self.call = 'msgrcv'
        self.queue = number(self.args[0])
        self.asked = number(self.args[3])
        self.flags = number(self.args[4])
        if self.failed():
            nowait = self.flags & IPC_NOWAIT
            self.kind = 'poll' if self.error == 'ENOMSG' and nowait else 'refused'
            # The kernel took the message off the queue, then could not copy it out.
            if self.error == 'EFAULT' and not self.flags & MSG_COPY:
                self.kind = 'undelivered'
            return
        self.kind = 'peek' if self.flags & MSG_COPY else 'receive'
        self.size = self.ret
        buf = buffer_of(self.args[1])
        if buf is None or len(buf[1]) < self.ret:
            raise ValueError('a receive whose bytes strace did not show: ' + self.line[:200])
        # strace shows the whole buffer asked for; the kernel delivered the first ret bytes.
        self.type, self.bytes = buf[0], buf[1][:self.ret]

    def read_msgget(self):
        self.call = 'msgget'
        key, flags = number(self.args[0]), number(self.args[1])
        if self.failed():
            self.kind = 'refused' if flags & IPC_CREAT else None
        elif key == 0 or (flags & IPC_CREAT and flags & IPC_EXCL):
            self.kind, self.queue = 'create', self.ret
        elif flags & IPC_CREAT:
            # Shown or not as the watch told it made: settled with the others of its key.
            self.may_have_made, self.ipc_key, self.queue = True, key, self.ret
        if self.failed() and self.kind:
            self.queue = None

    def read_msgctl(self):
        self.call = 'msgctl'
        cmd = number(self.args[1]) & 0xff
        if cmd not in (0, 1):
            return
        self.queue = number(self.args[0])
        self.kind = 'refused' if self.failed() else ('remove' if cmd == 0 else 'set')

    def read_clone(self):
        m = re.search(r'flags=([0-9a-fx|]+)', self.line)
        self.child = self.ret if self.ret > 0 else None
        self.thread = bool(m and number(m.group(1)) & CLONE_THREAD)

    read_clone3 = read_clone

    def read_fork(self):
        self.child = self.ret if self.ret > 0 else None

    read_vfork = read_fork

    def key(self):
        return (self.call, self.kind, self.queue, self.error, self.size, self.asked, self.flags)

    def whole(self):
        """The key and, for what a receive or a copy delivered, its type and bytes, which tell
        apart receives of one key: a send's bytes are held to the kernel's on their own."""
        delivered = (self.type, self.bytes[:TEXT_MAX]) if self.kind in ('receive', 'peek') else ()
        return self.key() + delivered

    def describe(self):
        result = self.error if self.failed() else self.ret
        return 'thread %d call %d (%s queue %s = %s)' % (self.tid, self.index + 1, self.name, self.queue, result)


class Shown:
    """One line of ipc_watch, in the terms of Call."""

    def __init__(self, index, d):
        self.index, self.d = index, d
        self.tid, self.pid = d.get('tid'), d.get('pid')
        self.call, self.kind = d.get('call'), d.get('kind')
        self.error = d.get('error') if self.kind in ('refused', 'poll', 'undelivered', 'interrupted') else None
        self.queue = d.get('queue')
        if self.call == 'msgget':
            self.queue = d.get('queue') if self.kind == 'create' else None
        self.type = d.get('type')
        self.size = d.get('size') if self.kind in ('send', 'receive', 'peek') else None
        self.asked = None
        self.flags = None
        if self.call == 'msgrcv':
            self.asked = d.get('asked', d.get('position'))
            self.flags = d.get('flags')
        elif self.call == 'msgsnd':
            self.flags = None
        self.bytes = base64.b64decode(d['base64'], validate=True) if 'base64' in d else None

    def key(self):
        return (self.call, self.kind, self.queue, self.error, self.size, self.asked, self.flags)

    def whole(self):
        """The key and, for what a receive or a copy delivered, its type and bytes, which tell
        apart receives of one key: a send's bytes are held to the kernel's on their own."""
        delivered = (self.type, self.bytes[:TEXT_MAX]) if self.kind in ('receive', 'peek') else ()
        return self.key() + delivered

    def describe(self):
        wait = self.d.get('wait') or {}
        return 'line %d (%s %s queue %s%s%s)' % (
            self.index + 1, self.kind, self.call, self.queue,
            ' = %s' % self.size if self.size is not None else '',
            ', wait %s: %s' % (wait.get('how'), wait.get('why')) if wait.get('how') == 'unknown' else '')


def meets(a, b):
    """Whether the spans of calls a and b may have overlapped."""
    return a.begin <= b.end + SLACK and b.begin <= a.end + SLACK


def judge_makers(threads, shown, made):
    """Settles which msgget calls under IPC_CREAT alone the watch showed made, and holds each
    key's queue to one maker: the shown ones become creates, to be matched as any other."""
    opened = collections.defaultdict(list)
    for calls in threads.values():
        for c in calls:
            if c.may_have_made:
                opened[(c.ipc_key, c.queue)].append(c)
    for (key, queue), calls in sorted(opened.items()):
        shown_made = []
        by_thread = collections.defaultdict(list)
        for c in calls:
            by_thread[c.tid].append(c)
        for tid, mine in by_thread.items():
            n = sum(1 for s in shown.get(tid, []) if s.call == 'msgget' and s.kind == 'create' and s.queue == queue)
            for c in mine[:n]:
                c.kind = 'create'
                shown_made.append(c)
        # The maker ran first: one that began after another had returned the queue found it.
        first = [c for c in calls if not any(d.end + SLACK < c.begin for d in calls)]
        ok = any(all(meets(m, c) for c in shown_made) for m in shown_made if m in first)
        made.judge(ok, 'key 0x%x queue %d, opened by %d calls under IPC_CREAT alone: shown made by %s; '
                   'the first to run was one of %s' % (
                       key, queue, len(calls), ', '.join(c.describe() for c in shown_made) or 'none',
                       ', '.join(c.describe() for c in first)))


def hexed(data):
    text = data.hex()
    return text[:48] + ('...(%d bytes)' % len(data) if len(text) > 48 else '')


class Check:
    def __init__(self, name):
        self.name, self.judged, self.failures = name, 0, []

    def judge(self, ok, example=None):
        self.judged += 1
        if not ok:
            self.failures.append(example)

    def report(self):
        if not self.failures:
            print('check %s ok %d' % (self.name, self.judged))
            return
        print('check %s FAIL %d %d' % (self.name, self.judged, len(self.failures)))
        for example in self.failures[:3]:
            print('  example: ' + example)


def read_strace(prefix):
    threads = {}
    for path in sorted(glob.glob(glob.escape(prefix) + '.*')):
        tid = int(path.rsplit('.', 1)[1])
        with open(path, encoding='ascii') as f:
            threads[tid] = [Call(tid, i, line.rstrip('\n')) for i, line in enumerate(f)]
        for c, after in zip(threads[tid], threads[tid][1:]):
            c.end = after.begin
    if not threads:
        raise ValueError('no strace output under ' + prefix)
    # Who belongs to which process: a thread to its maker's, anything else to itself.
    tgid = {}
    children = {c.child: (tid, c.thread) for tid, calls in threads.items() for c in calls if c.child}
    def process_of(tid):
        if tid not in tgid:
            maker = children.get(tid)
            tgid[tid] = process_of(maker[0]) if maker and maker[1] else tid
        return tgid[tid]
    for tid in threads:
        process_of(tid)
    return threads, tgid


def read_watch(path):
    shown = collections.defaultdict(list)
    with open(path, encoding='utf-8') as f:
        for i, line in enumerate(f):
            s = Shown(i, json.loads(line))
            shown[s.tid].append(s)
    return shown


def main():
    if len(sys.argv) != 3:
        print('usage: watch_vs_strace.py STRACE_PREFIX WATCH_JSON', file=sys.stderr)
        return 2
    try:
        threads, tgid = read_strace(sys.argv[1])
        shown = read_watch(sys.argv[2])
    except (OSError, ValueError) as e:
        print('watch_vs_strace.py: %s' % e, file=sys.stderr)
        return 1

    every_call_shown = Check('every_call_shown_once')
    made = Check('queues_shown_made_by_the_calls_that_made_them')
    nothing_else = Check('nothing_shown_that_strace_did_not_see')
    order = Check('each_threads_calls_in_its_order')
    who = Check('the_callers_pid_and_tid')
    send_bytes = Check('sends_show_the_type_and_bytes_taken_at_entry')
    receive_bytes = Check('receives_show_the_type_and_bytes_delivered')
    failures = Check('failed_calls_by_call_and_errno')
    whole = Check('texts_shown_whole')
    handoffs = Check('handoffs_name_a_sender_of_that_message')
    left = Check('removals_count_the_messages_left')

    judge_makers(threads, shown, made)

    # What stood on each queue when it was removed, as strace tells: every message sent, less
    # every one taken, a receive that failed to copy it out (EFAULT) included.
    standing = collections.Counter()
    for calls in threads.values():
        for c in calls:
            if c.kind == 'send':
                standing[c.queue] += 1
            elif c.kind == 'receive' or (c.call == 'msgrcv' and c.error == 'EFAULT' and not c.flags & MSG_COPY):
                standing[c.queue] -= 1

    seen = collections.Counter()
    failed_strace, failed_watch = collections.Counter(), collections.Counter()
    for tid in sorted(set(threads) | set(shown)):
        expected = [c for c in threads.get(tid, []) if c.kind]
        lines = shown.get(tid, [])
        for c in expected:
            seen[c.kind] += 1
            if c.failed():
                failed_strace[(c.call, c.error)] += 1
        for s in lines:
            if s.error:
                failed_watch[(s.call, s.error)] += 1
            h = s.d.get('handoff')
            if s.kind == 'receive' and h:
                # Handed off by a thread that sent this message, whole, on this queue.
                sender = [c for c in threads.get(h.get('tid'), []) if c.kind == 'send' and c.queue == s.queue
                          and c.type == s.type and c.bytes.startswith(s.bytes or b'')
                          and (len(c.bytes) == s.size or s.flags & MSG_NOERROR)]
                handoffs.judge(bool(sender) and h.get('pid') == tgid.get(h.get('tid')),
                               '%s says handed off by pid %s thread %s, which strace saw send no such message there' % (
                                   s.describe(), h.get('pid'), h.get('tid')))
            if s.kind == 'remove':
                left.judge(s.d.get('messages') == standing[s.queue], '%s says %s messages went with it; %d stood there' % (
                    s.describe(), s.d.get('messages'), standing[s.queue]))
            who.judge(tid in tgid and s.pid == tgid[tid],
                      '%s: pid %s, strace says thread %s is of process %s' % (
                          s.describe(), s.pid, tid, tgid.get(tid, 'none it saw')))
        want = collections.Counter(c.key() for c in expected)
        got = collections.Counter(s.key() for s in lines)
        missing, extra = want - got, got - want
        for c in expected:
            ok = missing[c.key()] == 0
            if not ok:
                missing[c.key()] -= 1
            (made if c.kind == 'create' else every_call_shown).judge(ok, 'not shown: ' + c.describe())
        for s in lines:
            ok = extra[s.key()] == 0
            if not ok:
                extra[s.key()] -= 1
            (made if s.kind == 'create' else nothing_else).judge(
                ok, 'shown, but strace saw no such call of thread %s: %s' % (tid, s.describe()))

        # The calls matched one to one, in order where they can be.
        a, b = [c.key() for c in expected], [s.key() for s in lines]
        matcher = difflib.SequenceMatcher(None, a, b, autojunk=False)
        pairs = [(expected[blk.a + k], lines[blk.b + k]) for blk in matcher.get_matching_blocks()
                 for k in range(blk.size)]
        # The order, where the same calls were shown: with what each receive delivered where
        # that too was shown alike, so that two receives of one key shown swapped are out of order.
        wa, wb = [c.whole() for c in expected], [s.whole() for s in lines]
        if collections.Counter(wa) != collections.Counter(wb):
            wa, wb = a, b
        if want == got:
            ok = wa == wb
            example = None
            if not ok:
                i = next(i for i in range(len(wa)) if wa[i] != wb[i])
                late = wb.index(wa[i], i)
                example = '%s is shown %d of its thread\'s lines late, at %s, after %s' % (
                    expected[i].describe(), late - i, lines[late].describe(), lines[late - 1].describe())
            order.judge(ok, example)
        delivered = collections.Counter(s.whole() for s in lines)
        for c, s in pairs:
            if c.kind not in ('send', 'receive', 'peek'):
                continue
            shown_bytes = s.bytes or b''
            # Past what a record carries, its first TEXT_MAX bytes, said to be so many of the size.
            carried = c.bytes[:TEXT_MAX]
            as_carried = (len(shown_bytes) == len(carried) and s.d.get('captured') == len(carried)
                          and s.d.get('size') == len(c.bytes))
            whole.judge(as_carried, '%s: the kernel %s %d bytes; the watch shows %d of them (captured %s of %s)' % (
                c.describe(), 'took' if c.kind == 'send' else 'delivered', len(c.bytes), len(shown_bytes),
                s.d.get('captured'), s.d.get('size')))
            if not as_carried and len(shown_bytes) < len(carried) and c.bytes.startswith(shown_bytes):
                continue  # a text cut short, but right as far as it goes: judged above alone
            if c.kind == 'send':
                ok = s.type == c.type and shown_bytes == carried
                send_bytes.judge(ok, '%s: the kernel took type %s bytes %s; the watch shows type %s bytes %s' % (
                    c.describe(), c.type, hexed(c.bytes), s.type, hexed(s.bytes or b'')))
            else:
                # Shown by its thread with what it delivered, where in the thread's order is the
                # order's check.
                ok = delivered[c.whole()] > 0
                if ok:
                    delivered[c.whole()] -= 1
                receive_bytes.judge(ok, '%s: the kernel delivered type %s bytes %s; the watch shows type %s bytes %s' % (
                    c.describe(), c.type, hexed(c.bytes), s.type, hexed(s.bytes or b'')))

    for k in sorted(set(failed_strace) | set(failed_watch)):
        failures.judge(failed_strace[k] == failed_watch[k], '%s %s: strace saw %d, the watch shows %d' % (
            k[0], k[1], failed_strace[k], failed_watch[k]))

    for check in (every_call_shown, made, nothing_else, order, who, send_bytes, receive_bytes, whole, handoffs, failures, left):
        check.report()
    print('seen %d threads; %s; failed: %s' % (
        len(threads), ', '.join('%s %d' % kv for kv in sorted(seen.items())),
        ', '.join('%s %s %d' % (k[0], k[1], n) for k, n in sorted(failed_strace.items()))))
    return 0


if __name__ == '__main__':
    sys.exit(main())
