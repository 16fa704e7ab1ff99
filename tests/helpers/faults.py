#!/usr/bin/env python3
''''exec /usr/bin/python3 "$0" "$@" # '''
# Fails, one at a time, every system call a command makes on its main path, and judges each run:
# the clean run's output and status, or a failure said with the error's own words; nothing
# taken from a queue lost unsaid; nothing left behind. Each run is in an IPC namespace of its own.
# The line above lets a shell that is handed this file start python3 on it.
USAGE = """usage: faults.py BIN_DIR SOURCE_DIR COMMAND
       faults.py BIN_DIR SOURCE_DIR --catalogue
       faults.py --skip REASON
Traces COMMAND (one of the build's commands, demo, or demo_alone: the demo runner's own process
alone) through its scenario cleanly, then fails each system call the command itself made, once
a run, at its first, its last and some
occurrences between, with each error that call can return (strace -e inject), and judges every
run; it prints how many injections it made and how many were sound, and names each unsound run
(command, call, error, occurrence). Ends 1 on an unsound run, 77 (skipped) where strace cannot
inject here. --catalogue checks that every command the build lists has a scenario; --skip says
REASON and ends 77. FAULTS_ONLY=CALL:OCCURRENCE:ERROR runs that point alone, FAULTS_VERBOSE=1
shows each unsound run's output."""

import ctypes
import errno
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
LIBFAKETIME = os.environ.get("IPCTALK_LIBFAKETIME") or "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
# The chat clients pause 2 or 3 seconds a pass by design; their clock runs this much faster.
SPEED = 20
# How long one run may take before it counts as one that does not end; a clean run, whose every
# call's stack is unwound, may take far longer on a busy machine.
DEADLINE = 15.0
CLEAN_DEADLINE = 180.0
# Runs at once within one command's test; ctest runs the commands' tests side by side.
AT_ONCE = 2

libc = ctypes.CDLL(None, use_errno=True)
libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
libc.shmdt.argtypes = [ctypes.c_void_p]
libc.msgrcv.restype = ctypes.c_ssize_t
libc.msgrcv.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long, ctypes.c_int]
libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
IPC_CREAT, IPC_NOWAIT, IPC_RMID = 0o1000, 0o4000, 0
CLONE_NEWIPC, CLONE_NEWUSER = 0x08000000, 0x10000000
PR_SET_CHILD_SUBREAPER = 36

# The errors each call can return where it stands in these commands (never EFAULT, EBADF or
# EINVAL: those are the caller's mistakes, not the world's). A call not here has no error the
# world can give it (getpid), only one the program asked for (a signal mask), or none at all:
# the kernel's brk answers a refusal with the old break, never an error, and the kernel frees a
# descriptor whatever close returns, while an injected error skips the call and leaves it open,
# so an error injected in either is no world a program can meet.
ERRORS = {
    "read": ["EIO"], "pread64": ["EIO"], "readv": ["EIO"], "write": ["EIO", "ENOSPC"],
    "writev": ["EIO", "ENOSPC"], "openat": ["EACCES", "EMFILE", "ENOMEM"], "open": ["EACCES", "EMFILE"],
    "close": [], "newfstatat": ["EACCES", "ENOMEM"], "fstat": ["ENOMEM"], "stat": ["EACCES", "ENOMEM"],
    "lstat": ["EACCES", "ENOMEM"], "statx": ["EACCES", "ENOMEM"], "ioctl": ["EIO"],
    "mmap": ["ENOMEM", "EAGAIN"], "mprotect": ["ENOMEM"], "munmap": ["ENOMEM"],
    "msgget": ["EACCES", "ENOSPC", "ENOMEM"], "msgsnd": ["EACCES", "EIDRM", "ENOMEM"],
    "msgrcv": ["EACCES", "EIDRM"], "msgctl": ["EACCES", "EPERM", "EIDRM"],
    "shmget": ["EACCES", "ENOMEM", "ENOSPC"], "shmat": ["EACCES", "ENOMEM", "EIDRM"],
    "shmctl": ["EACCES", "EPERM", "EIDRM"], "clone": ["EAGAIN", "ENOMEM"], "clone3": ["EAGAIN", "ENOMEM"],
    "fork": ["EAGAIN", "ENOMEM"], "vfork": ["EAGAIN", "ENOMEM"], "execve": ["EACCES", "ENOMEM"],
    "wait4": ["ECHILD"], "pipe": ["EMFILE", "ENFILE"], "pipe2": ["EMFILE", "ENFILE"],
    "dup": ["EMFILE"], "fcntl": [], "poll": ["ENOMEM"], "ppoll": ["ENOMEM"], "pselect6": ["ENOMEM"],
    "mkdir": ["EACCES", "ENOSPC"], "mkdirat": ["EACCES", "ENOSPC"], "unlink": ["EACCES", "EIO"],
    "unlinkat": ["EACCES", "EIO"], "rmdir": ["EACCES", "EIO"], "rename": ["EACCES", "EIO"],
    "renameat2": ["EACCES", "ENOSPC"], "link": ["EACCES", "ENOSPC"], "flock": ["ENOLCK"],
    "getdents64": ["EIO"], "readlink": ["EACCES", "EIO"], "getcwd": ["EACCES", "ENOMEM"],
    "access": ["EACCES"], "faccessat": ["EACCES"], "faccessat2": ["EACCES"], "chdir": ["EACCES", "EIO"],
    "socket": ["EACCES", "EMFILE", "ENOMEM"], "connect": ["EACCES", "EAGAIN"], "getrandom": ["EAGAIN"],
    "ftruncate": ["EIO"], "dup2": [], "dup3": [],
    # The tracer's: a program the kernel will not load or has no room for, no events to be had.
    "bpf": ["EPERM", "ENOMEM"], "perf_event_open": ["EACCES", "ENOENT", "EMFILE"], "epoll_create1": ["EMFILE", "ENOMEM"],
    "epoll_ctl": ["ENOMEM", "ENOSPC"], "mremap": ["ENOMEM"],
}
# Where the program itself asked not to wait, a call can also find nothing there.
NOWAIT_ERRORS = {"msgsnd": ["EAGAIN"], "msgrcv": ["ENOMSG"]}
# A call cut short by a signal whose handler returns: only where the command installs one (the
# stand-ins' wake-up, the shell's SIGCHLD), and then delivered with it, as a real interruption
# would be.
INTERRUPTIBLE = {"read", "write", "msgsnd", "msgrcv", "clock_nanosleep", "nanosleep", "wait4", "poll",
                 "ppoll", "pselect6", "rt_sigtimedwait", "flock"}


# libc reports a thread whose stack it could not map or protect as EAGAIN, in its own words.
ALSO_SAID = {"mmap": ["EAGAIN"], "mprotect": ["EAGAIN"]}


def strerror(name):
    return os.strerror(getattr(errno, name))


def texts_of(call, error):
    """The words a diagnostic may say the injected error in."""
    return [strerror(e) for e in [error] + ALSO_SAID.get(call, [])]


# ---- Scenarios: each command's main path, with what its peers put in place ----

QUEUES = {"chat": (b"chat", ord("A")), "q": (b"q", ord("A")), "desk": (b".", ord("M"))}
SEGMENT = (b"shmfile", ord("S"))


def key_of(path, project):
    return libc.ftok(path, project)


def put_message(role, mtype, text, size):
    qid = libc.msgget(key_of(*QUEUES[role]), IPC_CREAT | 0o666)
    body = text.encode().ljust(size, b"\0")
    buf = ctypes.create_string_buffer(mtype.to_bytes(8, "little") + body)
    if qid == -1 or libc.msgsnd(qid, buf, size, 0) == -1:
        raise OSError(ctypes.get_errno(), "set-up send")


def put_segment(text, size=1024):
    sid = libc.shmget(key_of(*SEGMENT), size, IPC_CREAT | 0o666)
    addr = libc.shmat(sid, None, 0) if sid != -1 else None
    if sid == -1 or addr in (None, ctypes.c_void_p(-1).value):
        raise OSError(ctypes.get_errno(), "set-up segment")
    ctypes.memmove(addr, text.encode() + b"\0", len(text) + 1)
    libc.shmdt(addr)


def count_of_type(role, mtype):
    """Takes every message of `mtype` off the queue of `role` and counts them (once all is judged)."""
    qid = libc.msgget(key_of(*QUEUES[role]), 0)
    n = 0
    buf = ctypes.create_string_buffer(8 + 8192)
    while qid != -1 and libc.msgrcv(qid, buf, 8192, mtype, IPC_NOWAIT | 0o10000) != -1:  # MSG_NOERROR
        n += 1
    return n


def scenario(**kw):
    s = {"args": [], "input": "", "files": [], "setup": lambda: None, "peer": None, "env": {}, "stop_when": None,
         "keeps": set(), "failure_lines": [], "takes": [], "lost": None, "unordered": False,
         "clock": False, "wake": "SIGUSR1", "said_on_stdout": False, "left_said": None, "says": False,
         "narrates": [], "falls_back": None, "variants": [], "refuses": None, "variants_refuse": None,
         "unknown_why": []}
    s.update(kw)
    return s


def chat_reply(role, mtype):
    return lambda: put_message(role, mtype, "reply\n", 100)


def answer_talker1():
    """Replies once talker1 has made its queue: the queue must be talker1's own, made and removed."""
    key = key_of(*QUEUES["chat"])
    qid = libc.msgget(key, 0)
    while qid == -1:
        time.sleep(0.002)
        qid = libc.msgget(key, 0)
    # Sent to the queue found, never to one made anew: talker1 may have removed it already (a
    # fault ended it), and then there is nobody to answer.
    buf = ctypes.create_string_buffer((1).to_bytes(8, "little") + b"reply\n".ljust(100, b"\0"))
    libc.msgsnd(qid, buf, 100, 0)


SCENARIOS = {
    "talker1": scenario(input="one\n", files=["chat"], peer=answer_talker1, clock=True,
                        failure_lines=["talker1:sending error", "client : receiving error"]),
    "talker2": scenario(input="one\n", files=["q"], setup=chat_reply("q", 2), clock=True, keeps={"q"},
                        failure_lines=["talker2:sending error", "talker2:receiving error"]),
    "talker3": scenario(input="one\n", files=["q"], setup=chat_reply("q", 10), clock=True, keeps={"q"},
                        failure_lines=["talker3:sending error", "talker3:receiving error"]),
    "poster": scenario(input="one\ntwo\n", keeps={"desk"}, failure_lines=["client: msg send"]),
    "segreader": scenario(files=["shmfile"], setup=lambda: put_segment("the text"), keeps={"segment"}),
    "fdreader": scenario(args=["0"], input="some text"),
    "greeter": scenario(),
    "chunkecho": scenario(input="a text longer than one chunk of twenty\n"),
    "chat_relay": scenario(
        files=["chat", "q"], unordered=True,
        setup=lambda: (put_message("chat", 10, "hello\n", 100), put_message("q", 3, "passed on\n", 100)),
        stop_when=lambda out: out.count(" sent type ") >= 2, keeps={"chat", "q"},
        failure_lines=["waiting for a new one", "waiting until it may be used"],
        takes=[("chat", 10, "chat_relay: chat queue: took"), ("q", 3, "chat_relay: q queue: took")],
        lost="is not shown"),
    "desk_server": scenario(
        setup=lambda: [put_message("desk", 1, "\1\0\0\0\0\0\0\0line %d\n" % i, 1024) for i in (1, 2)],
        stop_when=lambda out: out.count("desk server: from") >= 2, keeps={"desk"},
        takes=[("desk", 1, "desk server: from")], lost="was taken and could not be shown"),
    "seg_writer": scenario(args=["the text"], files=["shmfile"]),
    # A launcher's child prints nothing and succeeds: a failure judged is the launcher's own (and
    # no text goes into a pipe whose reader may already have ended).
    "pipe_launcher": scenario(args=["true", ""]),
    "exec_launcher": scenario(args=["true"]),
    "ipc_tidy": scenario(
        args=["."], files=["chat", "q", "shmfile"], keeps={"chat", "q", "desk", "segment"},
        setup=lambda: (put_message("chat", 1, "x", 100), put_message("q", 2, "x", 100),
                       put_message("desk", 1, "x", 1024), put_segment("x"))),
    # Also with its one-pass reader required, whose loading and walk make calls of their own;
    # where it cannot be used at all, that run says so and is left out. A reader that could not
    # be loaded is refused in its line, with libbpf's words for the failure, which are not
    # always the kernel's (a failed read of the kernel's types ends as "no such process").
    "ipc_peek": scenario(args=["q", "q", "A"], files=["q"], keeps={"q"},
                         failure_lines=["was removed during the peek", "changed during the peek"],
                         setup=lambda: put_message("q", 3, "waits here\n", 100),
                         variants=[(["--walk", "q", "q", "A"], "cannot read the queue in one pass: ")],
                         refuses=r"ipc_peek: queue of q, 'A' \(key [^)]*\): cannot read the queue in one pass: "),
    # It says on standard error that it watches and, at its end, how many events it showed and
    # lost: lines of its own, not failures. A tracing call that fails makes it sample instead,
    # saying so and why (libbpf's words for a failure are not always the kernel's); what stood
    # on the queue shows alike either way.
    # A queue it may not copy at the start it names and skips: then the time ends it.
    "ipc_watch": scenario(args=["--standing", "--count", "1", "--for", "5", "q", "q", "A"], files=["q"],
                          keeps={"q"}, setup=lambda: put_message("q", 3, "waits here\n", 100),
                          failure_lines=["more messages stood than could be copied: the next copy said",
                                         "may not be read here"],
                          narrates=[r"ipc_watch: watching ", r"ipc_watch: \d+ events? shown, \d+ lost$",
                                     # what a tracer without --32-bit does not see
                                     r"ipc_watch: the calls of 32-bit programs ",
                                    # how often it sampled, where it did
                                    r"ipc_watch: sampled: \d+ looks, one every ",
                                     # where it may not trace at all (a user namespace), on every run;
                                     # a refusal to sample too is a failure, and says its error
                                     r"ipc_watch: cannot trace: .*; sampling instead, "],
                          falls_back="ipc_watch: cannot trace: ", optional=True),
    "ipc_workdir": scenario(args=["made"]),
}
# The demonstration's runner, on its shortest scene; its own processes are bash.
# It shows what each command prints, its diagnostics too, on its own standard output.
# A folder it could not remove (rm failed) it says it left.
# What a substitution gave that could not be read is empty, and a test of a file that could not
# be looked at is false, and bash says nothing of why: the runner says what it could not have.
DEMO = scenario(args=["pipes"], env={"TMPDIR": "{run}/tmp"}, wake="SIGCHLD", said_on_stdout=True,
                left_said="remove what is left by hand", unknown_why=["could not be had", "could not be looked at"])
# The same, with the runner's own process alone traced (no -f): strace counts the calls of the
# processes it follows together, so with -f an occurrence of pipe2 is spread over the runner and
# its subshells, and some of the runner's own (a substitution's pipe) are never the one failed.
DEMO_ALONE = dict(DEMO, follow=False)


# ---- One run ----

def objects():
    """Every queue and segment of this namespace: {key: count of messages, or None for a segment}."""
    found = {}
    with open("/proc/sysvipc/msg") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            found[int(cols[0])] = int(cols[4])
    with open("/proc/sysvipc/shm") as f:
        for line in f.readlines()[1:]:
            found[int(line.split()[0])] = None
    return found


def state():
    """The objects by role ("q": 2 messages, "segment": present) and any other object there is."""
    found = objects()
    roles = {}
    for role, (path, project) in list(QUEUES.items()) + [("segment", SEGMENT)]:
        key = key_of(path, project) if os.path.exists(path) else -1
        if key != -1 and key in found:
            roles[role] = found.pop(key)
    if found:
        roles["others"] = len(found)
    return roles


def folders(top):
    """What stands in the run's folder but for the run's own files, numbers taken out (pids in
    names)."""
    names = []
    for d, subdirs, files in os.walk(top):
        rel = os.path.relpath(d, top)
        for n in subdirs + files:
            if rel == "." and (n in ("in", "out", "err") or n.startswith("trace")):
                continue
            names.append(re.sub(r"\d+", "#", os.path.normpath(os.path.join(rel, n))))
    return sorted(names)


def descendants():
    """The processes still running below this one (orphans come to it: it is their subreaper);
    one that has ended is reaped."""
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                break
        except ChildProcessError:
            break
    found, todo = [], [os.getpid()]
    while todo:
        pid = todo.pop()
        try:
            for task in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                    kids = [int(k) for k in f.read().split()]
                found += kids
                todo += kids
        except OSError:
            pass
    return found


def private_namespace():
    """An IPC namespace of this process's own; False where none can be had."""
    if libc.unshare(CLONE_NEWIPC) == 0:
        return True
    uid, gid = os.getuid(), os.getgid()
    if libc.unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0:
        return False
    for name, text in (("setgroups", "deny"), ("uid_map", "%d %d 1" % (uid, uid)),
                       ("gid_map", "%d %d 1" % (gid, gid))):
        with open("/proc/self/" + name, "w") as f:
            f.write(text)
    return True


def signal_to(pid, sig):
    """Signals pid; one that ended meanwhile (reaped by its own parent) needs nothing."""
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def run_once(cmd, s, ctx, strace_args):
    """Runs the scenario of `cmd` under strace with `strace_args` in a fresh folder and namespace;
    returns what it did. Runs in a child process of its own, which is the namespace's."""
    run = tempfile.mkdtemp(prefix="run.", dir=ctx["tmp"])
    work = os.path.join(run, "work")
    os.mkdir(work)
    os.chdir(work)
    for f in s["files"]:
        open(f, "w").close()
    if not private_namespace():
        return {"error": "no private IPC namespace"}
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    s["setup"]()
    before = state()
    peer = None
    if s["peer"]:
        peer = os.fork()
        if peer == 0:
            # The peer never returns into the run: whatever becomes of it, the run's result is
            # the run's alone.
            try:
                s["peer"]()
            finally:
                os._exit(0)
    with open(os.path.join(run, "in"), "w") as f:
        f.write(s["input"])
    env = {"PATH": ctx["bin"] + ":/usr/bin:/bin", "LC_ALL": "C", "HOME": run, "TZ": "UTC"}
    env.update({k: v.format(run=run) for k, v in s["env"].items()})
    if "TMPDIR" in env:
        os.mkdir(env["TMPDIR"])
    traced = []
    if s["clock"]:
        # Only the traced command runs on the fast clock, not strace.
        traced = ["-E", "LD_PRELOAD=" + LIBFAKETIME, "-E", "FAKETIME=+0 x%d" % SPEED]
    follow = ["-f"] if s.get("follow", True) else []
    argv = ["strace"] + follow + ["-q", "-o", os.path.join(run, "trace")] + strace_args + traced + ["--"] + \
        ctx["argv"] + s["args"]
    out_path, err_path = os.path.join(run, "out"), os.path.join(run, "err")
    with open(os.path.join(run, "in")) as i, open(out_path, "w") as o, open(err_path, "w") as e:
        p = subprocess.Popen(argv, stdin=i, stdout=o, stderr=e, env=env, start_new_session=True)
    started = time.monotonic()
    deadline = CLEAN_DEADLINE if "-k" in strace_args else DEADLINE
    ended, status = False, None
    stopped = False
    while time.monotonic() - started < deadline:
        status = p.poll()
        if status is not None:
            ended = True
            break
        if s["stop_when"] and not stopped:
            with open(out_path, errors="replace") as o:
                if s["stop_when"](o.read()):
                    # Its stop, as a user's Ctrl-C would come: to the command, not to strace.
                    for pid in children_of(p.pid):
                        signal_to(pid, signal.SIGTERM)
                    stopped = True
        time.sleep(0.01)
    if not ended and s["stop_when"] and not stopped:
        # Still working and not yet done: stopped now, judged by what it says.
        for pid in children_of(p.pid):
            signal_to(pid, signal.SIGTERM)
        try:
            status = p.wait(5)
            ended = True
        except subprocess.TimeoutExpired:
            pass
    if peer:
        os.kill(peer, signal.SIGKILL)
        os.waitpid(peer, 0)
    result = {"ended": ended}
    if not ended:
        main = children_of(p.pid)
        result["running"] = bool(main)
        for pid in descendants():
            signal_to(pid, signal.SIGKILL)
        p.wait()
    else:
        result["status"] = status
        # Whatever is still there now was left by the run (strace ends with its tracees).
        left = descendants()
        result["processes"] = len(left)
        for pid in left:
            signal_to(pid, signal.SIGKILL)
    with open(out_path, "rb") as o:
        result["out"] = o.read().decode("utf-8", "replace")
    with open(err_path, "rb") as e:
        err = e.read().decode("utf-8", "replace")
    # The lines a command says on every run (s["narrates"]) are its own, not a failure's.
    result["err"] = "".join(l for l in err.splitlines(keepends=True)
                            if not any(re.match(n, l) for n in s["narrates"]))
    result["before"] = before
    result["after"] = state()
    result["taken"] = {role: count_of_type(role, t) for role, t, _ in s["takes"]}
    result["folders"] = folders(run)
    result["sentinel"] = os.path.exists(os.path.join(work, "..", "in"))
    trace = ""
    if os.path.exists(os.path.join(run, "trace")):
        with open(os.path.join(run, "trace"), errors="replace") as t:
            trace = t.read()
    result["injected"] = "(INJECTED" in trace
    result["hit_images"] = hit_images(trace)
    pids = set(re.findall(r"^(\d+) ", trace, re.M))
    pids |= {n.rsplit(".", 1)[1] for n in os.listdir(run) if re.match(r"trace\.\d+$", n)}
    for pid in pids:
        # libfaketime's files for a process that could not remove them (it ended by a signal).
        for name in ("faketime_shm_" + pid, "sem.faketime_sem_" + pid):
            try:
                os.unlink("/dev/shm/" + name)
            except OSError:
                pass
    result["trace_files"] = {}
    if ctx.get("keep_trace"):
        for name in os.listdir(run):
            if name.startswith("trace"):
                with open(os.path.join(run, name), errors="replace") as t:
                    result["trace_files"][name] = t.read()
    result["run"] = run
    return result


def hit_images(trace):
    """The executables of the processes where a fault was injected, from a trace that holds the
    execs and forks: a process runs what it last exec'd, or else what its parent ran."""
    image, parent, pending, hit = {}, {}, {}, set()
    for line in trace.splitlines():
        m = re.match(r"(\d+) +(\w+)\((.*)", line) or re.match(r"(\d+) +<\.\.\. (\w+) resumed>(.*)", line)
        if not m:
            continue
        pid, name, rest = m.groups()
        named = re.match(r'"([^"]*)"', rest)
        if name == "execve" and named:
            pending[pid] = named.group(1)  # the call may end on a line of its own
        if name == "execve" and rest.rstrip().endswith("= 0") and pid in pending:
            image[pid] = os.path.realpath(pending[pid])
        elif name in ("clone", "clone3", "fork", "vfork") and re.search(r"= (\d+)$", rest):
            parent[re.search(r"= (\d+)$", rest).group(1)] = pid
        if "(INJECTED" in rest:
            hit.add(pid)
    found = set()
    for pid in hit:
        while pid not in image and pid in parent:
            pid = parent[pid]
        found.add(image.get(pid, ""))
    return sorted(found)


def children_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(k) for k in f.read().split()]
    except OSError:
        return []


def in_child(fn, *args):
    """Starts fn(*args) in a child process; returns (pid, read end) for collect()."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        code = 0
        try:
            result = fn(*args)
        except Exception as e:  # the run itself broke: said as such, never taken as a verdict
            result = {"error": "%s: %s" % (type(e).__name__, e)}
        try:
            run = result.get("run")
            os.chdir("/")
            if run:
                shutil.rmtree(run, ignore_errors=True)
            data = json.dumps(result).encode()
            while data:
                data = data[os.write(w, data):]
        except Exception:
            code = 1
        os._exit(code)
    os.close(w)
    return pid, r


def collect(pid, r):
    chunks = []
    while True:
        b = os.read(r, 65536)
        if not b:
            break
        chunks.append(b)
    os.close(r)
    status = os.waitpid(pid, 0)[1]
    try:
        return json.loads(b"".join(chunks))
    except ValueError:
        return {"error": "the run gave no result (wait status %d)" % status}


def run_many(jobs):
    """Runs the (fn, args) jobs AT_ONCE at a time, each in a child; results in order."""
    results = [None] * len(jobs)
    running = {}
    todo = list(enumerate(jobs))
    while todo or running:
        while todo and len(running) < AT_ONCE:
            i, (fn, args) = todo.pop(0)
            pid, r = in_child(fn, *args)
            running[r] = (i, pid)
        ready, _, _ = select.select(list(running), [], [])
        for r in ready:
            i, pid = running.pop(r)
            results[i] = collect(pid, r)
    return results


# ---- The clean run's calls ----

def parse_trace_files(files, own_images):
    """Per traced thread (in the order they began): every call made, as [name, arguments, own,
    start-up]. `own`: the command's code made it, its stack passing through a function of the
    command's own executable other than _start. That cut leaves out the dynamic loader (its
    stack is the loader's alone), libc's start-up before main, any preloaded library's
    constructor (libc and that library only, under _start), and libc's exit after main returned;
    it keeps what libc does on the command's behalf (stdio's buffer, malloc), since that call's
    stack still passes through the command. `start-up`: the call came before the first call of
    the image then running (after each execve) that passed through that image's own code: the
    loader's and libc's start-up, in whatever image runs there."""
    threads = []
    for name in sorted(files, key=lambda n: int(n.rsplit(".", 1)[1])):
        calls = []
        current = None
        image = None  # the executable this thread runs, once an execve names it
        started = False
        for line in files[name].splitlines():
            if line.startswith(" > "):
                m = re.match(r"(/[^(]*)\(([^)]*)\)", line[3:])
                if current is None or not m or m.group(2).startswith("_start"):
                    continue
                path = os.path.realpath(m.group(1))
                if path in own_images:
                    current[2] = True
                if image is None or path == image:
                    started = True
                    current[3] = False
                continue
            m = re.match(r"([a-z_0-9]+)\((.*)", line)
            if not m:
                current = None
                continue
            current = [m.group(1), m.group(2), False, not started]
            calls.append(current)
            if m.group(1) == "execve" and line.rstrip().endswith("= 0"):
                image = os.path.realpath(re.match(r'execve\("([^"]*)"', line).group(1))
                started = False
        threads.append(calls)
    return threads


def errors_for(name, args, handlers, wake):
    """The errors to try for the call `name` made with `args` by a command with handlers for the
    signals `handlers`, whose wake-up signal is `wake`."""
    errors = list(ERRORS.get(name, []))
    if name == "wait4" and "SIGCHLD" in handlers:
        # A wait finds no child only where SIGCHLD is ignored, which a handler for it rules out.
        errors.remove("ECHILD")
    if name in ("msgctl", "shmctl"):
        # A removal is refused to one who may not remove; a look to one who may not read.
        errors = ["EPERM"] if "IPC_RMID" in args else ["EACCES", "EIDRM"]
    if "IPC_NOWAIT" in args:
        errors += NOWAIT_ERRORS.get(name, [])
    if wake in handlers and name in INTERRUPTIBLE:
        errors.append("EINTR")
    return errors


# The occurrences of one call tried: the first, the last and some between, spread evenly; every
# one for the pipes, since each command substitution of a script is a place of its own where a
# failure may be taken for an empty answer.
OCCURRENCES = 6
EVERY_OCCURRENCE = {"pipe", "pipe2"}


def spread(items, name):
    if len(items) <= OCCURRENCES or name in EVERY_OCCURRENCE:
        return items
    step = (len(items) - 1) / (OCCURRENCES - 1)
    return [items[round(i * step)] for i in range(OCCURRENCES)]


def injection_points(threads, handlers, wake):
    """(call, occurrence, error, path) to try: each call the command itself made, at its first, its
    last and some occurrences between (counted as strace counts them: every call of that name in the thread,
    from the thread's start). strace counts in every thread at once, so an occurrence is taken
    only where it falls in no thread's start-up (a fault in the loader is the loader's). An exec
    is counted among the execs of its own program only (strace's -P), since every thread's first
    exec is its start-up. The errors come from errors_for."""
    at_startup = set()
    own = {}
    for calls in threads:
        count = {}
        for name, args, mine, startup in calls:
            path = re.match(r'"([^"]*)"', args).group(1) if name == "execve" else None
            counted = (name, path)
            count[counted] = count.get(counted, 0) + 1
            if startup:
                at_startup.add((counted, count[counted]))
            if mine:
                own.setdefault(counted, []).append((count[counted], args))
    points = []
    for counted in sorted(own, key=lambda c: (c[0], c[1] or "")):
        usable = sorted(w for w in own[counted] if (counted, w[0]) not in at_startup)
        for when, args in spread(usable, counted[0]):
            points += [(counted[0], when, e, counted[1]) for e in errors_for(counted[0], args, handlers, wake)]
    # Of the programs a command starts, the first and the last it started.
    execs = [p for p in points if p[0] == "execve"]
    keep = {execs[0][3], execs[-1][3]} if execs else set()
    return [p for p in points if p[0] != "execve" or p[3] in keep]


def handlers_installed(threads):
    """The signals for which the command installs a handler of its own."""
    found = set()
    for calls in threads:
        for name, args, _, _ in calls:
            m = re.match(r"(SIG\w+), \{sa_handler=0x", args)
            if name == "rt_sigaction" and m:
                found.add(m.group(1))
    return found


# ---- Verdicts ----

def normal(text, ctx):
    text = text.replace(ctx["tmp"], "<tmp>")
    text = re.sub(r"/run\.[A-Za-z0-9_]+", "/run", text)
    text = re.sub(r"ipctalk-demo\.[A-Za-z0-9]+", "ipctalk-demo.X", text)
    text = re.sub(r"0x[0-9a-f]+", "0x#", text)
    return re.sub(r"\d+", "#", text)


def lines_of(text, s):
    lines = text.splitlines(keepends=True)
    return sorted(lines) if s["unordered"] else lines


def judge(cmd, s, clean, r, call, error, ctx, images):
    """None for a sound run, else what is wrong with it."""
    if "error" in r:
        return "the run could not be made: " + r["error"]
    if not r["ended"]:
        return "it did not end within %d s" % DEADLINE if r.get("running") else \
            "it ended, but left a process running"
    if r["processes"]:
        return "it left %d process(es) running" % r["processes"]
    if not r["sentinel"]:
        return "it removed a file it did not make"
    if r["status"] < 0 and r["status"] != clean["status"]:
        return "it was killed by signal %d" % -r["status"]
    texts = texts_of(call, error)
    text = " or ".join(texts)
    err_lines = [l for l in normal(r["err"], ctx).splitlines() if l not in normal(clean["err"], ctx).splitlines()]
    unsaid = [l for l in err_lines if not any(normal(t, ctx) in l for t in texts)
              and not any(f in l for f in s["failure_lines"] + s["unknown_why"])]
    # A command with a way of its own around a failed call (ipc_watch samples where it cannot
    # trace) is sound when it takes it saying so, whatever words the failure came in.
    if s["falls_back"]:
        unsaid = [l for l in unsaid if not l.startswith(s["falls_back"])]
    out, clean_out = lines_of(normal(r["out"], ctx), s), lines_of(normal(clean["out"], ctx), s)
    if s["said_on_stdout"]:
        # A diagnostic of a command it ran, shown among that command's output.
        out = [l for l in out if not any(normal(t, ctx) in l for t in texts)]
    # Nothing taken from a queue is lost without a line saying so.
    if s["takes"] and not (s["lost"] and s["lost"] in r["err"]):
        for role, _, shown in s["takes"]:
            sent = clean["before"].get(role) or 0
            if r["taken"][role] + r["out"].count(shown) < sent:
                return "a message taken from the %s queue was lost unsaid" % role
    # What stands at the end: what the clean run leaves, and what it keeps when it fails; an
    # object of the kind whose removal was the failed call stays by the kernel's word.
    removal = {"msgctl": {"chat", "q", "desk"}, "shmctl": {"segment"}}.get(call, set())
    after = set(r["after"])
    clean_after = set(clean["after"])
    same_out = out == clean_out and r["status"] == clean["status"]
    if same_out:
        extra = after - clean_after
        extra -= removal
        if extra:
            return "same output, but it left %s behind" % ", ".join(sorted(extra))
        if r["folders"] != clean["folders"]:
            return "same output, but the folder holds %s, not %s" % (r["folders"], clean["folders"])
        if unsaid:
            return "same output, with a line on standard error that does not carry '%s': %r" % (text, unsaid[0])
        return None
    extra = after - clean_after - s["keeps"] - removal
    if "others" in after:
        extra.add("others")
    if extra:
        return "it left %s behind" % ", ".join(sorted(extra))
    made = [f for f in r["folders"] if f not in ctx["clean_start_folders"]]
    # A shell that cannot fork ends at once, saying so: nothing can remove its folder after.
    shell_gone = s["left_said"] and call in ("clone", "clone3", "fork", "vfork") and \
        any(("fork: " + t) in r["err"] for t in texts) and r["status"] != 0
    if made and not (s["left_said"] and s["left_said"] in r["err"]) and not shell_gone:
        return "it left %s in the folder, unsaid" % ", ".join(made)
    said = r["err"] + (r["out"] if s["said_on_stdout"] else "")
    # A fault that fell in another program it ran too (strace counts in every process), whose
    # words are its own (with the path filter, an exec is the command's own): the command must
    # fail and say so, or go on as if clean.
    if set(r["hit_images"]) - images:
        if r["status"] != 0 and r["status"] != clean["status"] and r["err"].strip():
            return None
        return "a fault in %s, and it ended with status %s saying %r" % (
            " ".join(r["hit_images"]), r["status"], r["err"][-200:])
    # A command that refuses, in a line of its own, what it needs and could not have: nothing
    # on standard output, status 1, and that line alone said.
    if s["variants_refuse"] and r["status"] == 1 and not r["out"] and err_lines and \
            all(re.match(s["variants_refuse"], l) for l in err_lines):
        return None
    if r["status"] != 0 and r["status"] != clean["status"]:
        # Where the shell is never told why (a substitution's answer that could not be read, a
        # file test that could not look), the failure said is what could not be had.
        if not any(t in l for t in texts + s["unknown_why"] for l in said.splitlines()):
            return "status %s, and no line on standard error carries '%s'" % (r["status"], text)
        return None
    # Its documented failure line for a call that failed, and the run goes on as documented.
    documented = [f for f in s["failure_lines"] if (r["out"] + r["err"]).count(f) > (clean["out"] + clean["err"]).count(f)]
    if documented and r["status"] == clean["status"]:
        return None
    return "other output than the clean run, with status %s and no failure said: out %r err %r" % (
        r["status"], r["out"][-300:], r["err"][-300:])


# ---- Driving ----

def can_inject(ctx):
    """Why fault injection cannot run here, or None."""
    if os.environ.get("IPCTALK_PROGRAMS_MACHINE"):
        return "the programs run under an emulator here, whose calls would be failed with theirs"
    if shutil.which("strace") is None:
        return "strace is not installed (Debian: apt-get install strace)"
    probe = subprocess.run(["strace", "-f", "-q", "-o", "/dev/null", "-e", "inject=write:error=EIO:when=1",
                            "/bin/echo", "x"], capture_output=True, text=True)
    if probe.returncode != 1 or "Input/output error" not in probe.stderr:
        return "strace cannot inject a fault here (ptrace refused?): " + probe.stderr.strip()[:200]
    pid, r = in_child(lambda: {"ok": private_namespace()})
    if not collect(pid, r).get("ok"):
        return "no private IPC namespace can be had here (as root, or with user namespaces)"
    return None


def main(argv):
    if len(argv) == 2 and argv[1] in ("-h", "--help"):
        print(USAGE)
        return 0
    if len(argv) == 3 and argv[1] == "--skip":
        print("skipped: " + argv[2])
        return SKIP
    if len(argv) != 4 or argv[1].startswith("-") or argv[2].startswith("-") or \
            (argv[3].startswith("-") and argv[3] != "--catalogue"):
        bad = next((a for a in argv[1:] if a.startswith("-") and a != "--catalogue"), None)
        if bad:
            print("faults.py: unknown argument '%s'" % bad, file=sys.stderr)
        print(USAGE, file=sys.stderr)
        return 2
    bin_dir, source, cmd = os.path.abspath(argv[1]), os.path.abspath(argv[2]), argv[3]
    build = os.path.dirname(bin_dir)
    # Every command the build makes has a line in its catalogue, whichever list it is on.
    with open(os.path.join(build, "catalogue")) as f:
        commands = [line.split("\t", 1)[0] for line in f if line.strip()]
    if cmd == "--catalogue":
        missing = [c for c in commands if c not in SCENARIOS]
        # ipc_watch is built only where its build's packages are.
        stale = [c for c in SCENARIOS if c not in commands and not SCENARIOS[c].get("optional")]
        for c in missing:
            print("no scenario for %s: every command of the build needs one" % c)
        for c in stale:
            print("a scenario for %s, which the build does not make" % c)
        print("%d commands, %d scenarios" % (len(commands), len(SCENARIOS)))
        return 1 if missing or stale or len(commands) < 16 else 0
    if cmd in ("demo", "demo_alone"):
        s = DEMO if cmd == "demo" else DEMO_ALONE
        ctx_argv = ["/bin/bash", os.path.join(source, "demo", "run"), bin_dir]
        images = {os.path.realpath("/bin/bash")}
    elif cmd in SCENARIOS:
        s = SCENARIOS[cmd]
        ctx_argv = [os.path.join(bin_dir, cmd)]
        images = {os.path.realpath(ctx_argv[0])}
    elif cmd in commands:
        print("%s: no scenario: every command of the build needs one in %s" % (cmd, __file__))
        return 1
    else:
        print("faults.py: no command '%s' in the build" % cmd, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        # Another user's private namespaces are user namespaces, in which the commands meet a
        # machine of another shape (no tracer; a user database read through another mapping),
        # so the clean runs would not be the machine's: the run is made as root.
        print("skipped: the fault run is made as root; this is uid %d" % os.geteuid())
        return SKIP
    tmp = tempfile.mkdtemp(prefix="ipctalk-faults.")
    try:
        ctx = {"bin": bin_dir, "argv": ctx_argv, "tmp": tmp}
        reason = can_inject(ctx)
        if reason:
            print("skipped: " + reason)
            return SKIP
        status = drive(cmd, s, ctx, images)
        # A variant: the same scenario with other arguments, left out where its clean run says
        # the words given (what it needs is not there).
        for args, absent in s["variants"]:
            status = max(status, drive(cmd, dict(s, args=args, absent=absent, variants_refuse=s["refuses"]), ctx,
                                       images))
        return status
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def drive(cmd, s, ctx, images):
    # Two clean runs, the calls traced with their stacks: the same output both times, and the
    # points to inject are those both runs reach alike.
    ctx["keep_trace"] = True
    # Each process its own file (-ff), or, with the command's own process alone, the one file.
    clean_args = ["-ff", "-k"] if s.get("follow", True) else ["-k"]
    cleans = run_many([(run_once, (cmd, s, ctx, clean_args))] * 2)
    ctx["keep_trace"] = False
    for c in cleans:
        if "error" in c or not c["ended"] or c["processes"]:
            print("%s: the clean run failed: %s" % (cmd, c.get("error") or "it did not end"))
            return 1
    first, second = cleans
    if s.get("absent") and s["absent"] in first["err"]:
        print("%s %s: left out: %s" % (cmd, " ".join(s["args"]), first["err"].strip()))
        return 0
    if [lines_of(normal(c["out"], ctx), s) for c in cleans][0] != lines_of(normal(second["out"], ctx), s) or \
            first["status"] != second["status"]:
        print("%s: two clean runs differ:\n%r\n%r" % (cmd, first["out"], second["out"]))
        return 1
    if first["err"] and (not s["says"] or normal(first["err"], ctx) != normal(second["err"], ctx)):
        print("%s: the clean run said on standard error: %r" % (cmd, first["err"]))
        return 1
    ctx["clean_start_folders"] = first["folders"]
    plans = []
    for c in cleans:
        files = {n: t for n, t in c["trace_files"].items() if n.startswith("trace.")} or \
            {"trace.0": c["trace_files"].get("trace", "")}
        threads = parse_trace_files(files, images)
        plans.append(injection_points(threads, handlers_installed(threads), s["wake"]))
    points = [p for p in plans[0] if p in set(plans[1])]
    # FAULTS_ONLY=CALL:OCCURRENCE:ERROR runs that one point alone, to look at it (with FAULTS_VERBOSE).
    only = os.environ.get("FAULTS_ONLY")
    if only:
        points = [p for p in points if "%s:%d:%s" % p[:3] == only]
    calls = sorted({p[0] for p in points})
    print("%s: clean run: status %s, %d calls of its own to fail: %s" % (
        cmd, first["status"], len(calls), " ".join(calls)))
    jobs = []
    for call, when, error, path in points:
        injection = "inject=%s:error=%s:when=%d" % (call, error, when)
        if error == "EINTR":
            injection += ":signal=" + s["wake"]
        # The forks and execs show which program each fault fell in; an exec is traced by its path.
        traced = call if path else call + ",execve,clone,clone3,fork,vfork"
        jobs.append((run_once, (cmd, s, ctx, ["-e", "trace=" + traced, "-e", injection] + (["-P", path] if path else []))))
    results = run_many(jobs)
    made = sound = shifting = 0
    unsound = []
    verdicts = [None if "error" not in r and not r.get("injected") else judge(cmd, s, first, r, p[0], p[2], ctx, images)
                for p, r in zip(points, results)]
    # strace counts a call's occurrences in each process and thread apart, so where several run
    # at once (threads, a script's subshells) an occurrence may fall on another call from one run
    # to the next. An unsound verdict is made again, twice: it stands only when the same point is
    # unsound every time; a point whose verdict changes names no one call, and is said apart.
    again = [i for i, v in enumerate(verdicts) if v is not None]
    if again:
        # One at a time: a point that fell on another call because runs crowded each other
        # is made again without this driver's other runs beside it.
        repeats = [run_many([job])[0] for job in [jobs[i] for i in again] * 2]
        unstable = []
        for k, i in enumerate(again):
            call, when, error, path = points[i]
            later = [repeats[k], repeats[k + len(again)]]
            if all(("error" in r or r.get("injected")) and judge(cmd, s, first, r, call, error, ctx, images)
                   for r in later):
                continue
            verdicts[i] = False  # sound in a repeat: not one call's fault
            unstable.append("%s:%d:%s" % (call, when, error))
        if unstable:
            print("%s: %d points gave another verdict when made again, each time on other calls: %s" % (
                cmd, len(unstable), " ".join(unstable)))
    for (call, when, error, path), r, wrong in zip(points, results, verdicts):
        if "error" not in r and not r.get("injected"):
            continue  # not reached in this run (a later occurrence a timing did not bring)
        made += 1
        if wrong is False:
            shifting += 1
        elif wrong is None:
            sound += 1
        else:
            unsound.append("%s: %s failed with %s at occurrence %d%s: %s" % (
                cmd, call, error, when, " of " + path if path else "", wrong))
            if os.environ.get("FAULTS_VERBOSE"):
                print("  status %s\n  out %r\n  err %r" % (r.get("status"), r.get("out"), r.get("err")))
                import difflib
                print("".join(difflib.unified_diff(normal(first["out"], ctx).splitlines(True),
                                                   normal(r.get("out", ""), ctx).splitlines(True), n=1)))
    for u in unsound:
        print("UNSOUND " + u)
    print("%s: %d injections made, %d sound, %d unsound, %d on other calls when made again (%d points planned)" % (
        cmd, made, sound, len(unsound), shifting, len(points)))
    return 1 if unsound or made == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
