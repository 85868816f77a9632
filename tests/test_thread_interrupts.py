"""Signals during a threaded forward: whatever the moment of a Ctrl-C, the
caller gets KeyboardInterrupt (or what its own handler does), only after
every worker of the call has ended, and the process carries on and exits
normally. Everything runs in a child interpreter, so that a lost interrupt
or a worker that never ends fails one test instead of the run.

The randomly timed run is short in the suite; for the full soak run this
file itself:
    .venv/bin/python -P tests/test_thread_interrupts.py [INTERRUPTS] [SEED]
and for the soak of signals that faulthandler's dump of all threads is
chained to (PROCESSES children, each with 4 threaded calls of SIGNALS
arrivals each):
    .venv/bin/python -P tests/test_thread_interrupts.py faulthandler [PROCESSES] [SIGNALS]
"""
import os
import random
import select
import signal
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # run as a script with -P
from probe_support import STANDIN, TESTS
from test_block_probes import PRELUDE

# The block probes' set-up (block(*makes) makes a block layer whose entries
# call `makes`), with threaded blocks of it.
BLOCKS = PRELUDE + """
import os, select, signal, sys, time
torch.set_num_threads(2)
# a process started in the background inherits Ctrl-C ignored
signal.signal(signal.SIGINT, signal.default_int_handler)

def nap(seconds):
    # waits without the GIL, so that the caller sits in join()
    return lambda x: (time.sleep(seconds), x * 2)[1]

def threaded(*makes):
    return R.TVLModulePyThread(block(*makes))

def others():
    return [t for t in threading.enumerate() if t is not threading.main_thread()]

x = torch.randn(3, 4)
"""

# The child of the randomly timed run: threaded forwards in a loop; after
# each interrupt it checks that no worker is left and that the SIGINT
# handler is the host's again, then acknowledges on standard output with
# where the interrupt landed. The parent sends the next interrupt only after
# the acknowledgement, so exactly one is on its way at any time.
LOOP = BLOCKS + """
blocks = [threaded(nn.Linear(4, 4), nn.Linear(4, 4), nn.Linear(4, 4)),
          threaded(nn.Linear(4, 4), nap(0.0005), nn.Linear(4, 4), nn.Linear(4, 4), nn.Linear(4, 4)),
          threaded(nap(0.0002), nn.Linear(4, 4))]
with torch.no_grad():
    R.doing_threading = False
    wanted = [b(x) for b in blocks]
    R.doing_threading = True

def say(text):
    os.write(1, (text + "\\n").encode())

def check(when):
    if others() or signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        say(f"FAIL {when}: workers {others()}, SIGINT handler {signal.getsignal(signal.SIGINT)}")
        os._exit(1)

say("ready")
pending, inside, calls, i, stop = None, False, 0, 0, False
with torch.no_grad():
    while not stop:
        try:
            while True:  # an interrupt between two rounds lands in this try as well
                if pending:
                    check("after an interrupt " + pending)  # the next one comes after the acknowledgement
                    landed, pending = pending, None
                    say("interrupt " + landed)
                if select.select([0], [], [], 0)[0]:
                    stop = True
                    break
                b, want = blocks[i % 3], wanted[i % 3]
                i += 1
                inside = True
                got = b(x)
                inside = False
                calls += 1
                if not torch.equal(got, want):
                    say("FAIL wrong output")
                    os._exit(1)
                check("after a call")
        except KeyboardInterrupt:
            pending, inside = ("inside" if inside else "outside"), False
    # the thread machinery still works, and the process exits normally
    assert torch.equal(blocks[1](x), wanted[1]) and not others()
say(f"done {calls} calls")
"""


def read_line(fd, buffer, timeout):
    """One line from the pipe `fd`, or None at its end or after `timeout` s."""
    deadline = time.monotonic() + timeout
    while b"\n" not in buffer:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        chunk = os.read(fd, 4096)
        if not chunk:
            return None
        buffer.extend(chunk)
    line, _, rest = bytes(buffer).partition(b"\n")
    buffer[:] = rest
    return line.decode()


def interrupt_threaded_forwards(interrupts, seed, max_delay=0.003):
    """Runs LOOP in a child and sends it `interrupts` SIGINTs at random
    moments; returns how many landed inside a forward call and outside."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([STANDIN, TESTS]))
    child = subprocess.Popen([sys.executable, "-P", "-c", textwrap.dedent(LOOP)], env=env, cwd="/",
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    fd, buffer = child.stdout.fileno(), bytearray()
    rng = random.Random(seed)
    landed = {"inside": 0, "outside": 0}
    try:
        assert read_line(fd, buffer, 120) == "ready", child.stderr.read().decode() if child.poll() else ""
        for sent in range(interrupts):
            time.sleep(rng.uniform(0, max_delay))
            child.send_signal(signal.SIGINT)
            line = read_line(fd, buffer, 30)
            if line is None or not line.startswith("interrupt "):
                state = f"status {child.poll()}" if child.poll() is not None else "still running"
                child.kill()
                raise AssertionError(f"interrupt {sent + 1} of {interrupts}: {line!r} "
                                     f"(None: no answer; child {state})\n{child.stderr.read().decode()}")
            landed[line.split()[1]] += 1
        child.stdin.write(b"stop\n")
        child.stdin.flush()
        last = read_line(fd, buffer, 60)
        child.wait(timeout=60)  # a worker left blocked would keep the interpreter from exiting
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    stderr = child.stderr.read().decode()
    assert child.returncode == 0 and last is not None and last.startswith("done"), (
        f"status {child.returncode}, last line {last!r}\n{stderr}")
    landed["calls"] = int(last.split()[1])
    return landed


def test_randomly_timed_interrupts_reach_the_caller():
    landed = interrupt_threaded_forwards(150, seed=15)
    # most of the loop's time is spent in forward calls
    assert landed["inside"] > 100, landed


# Deterministic cases: an entry sends a signal to the main thread while the
# caller waits in join() for the entry's slow neighbour. `seen` records what
# the caller's handler saw: how many workers were alive when it ran.
SIGNALS = BLOCKS + """
seen = []
def taken(signum):
    # waits until the main thread has taken `signum` (it is no longer
    # pending there), so that the next one is an arrival of its own
    status = f"/proc/self/task/{threading.main_thread().native_id}/status"
    while True:
        with open(status) as f:
            pending = next(line for line in f if line.startswith("SigPnd:"))
        if not int(pending.split()[1], 16) >> (signum - 1) & 1:
            return
        time.sleep(0.001)
def send(signum, times):
    def fn(x):
        for _ in range(times):
            signal.pthread_kill(threading.main_thread().ident, signum)
            taken(signum)
            time.sleep(0.05)
        return x * 3
    return fn
def run(signum, times=1):
    # entry 0 sends, entry 1 is still busy when the handler would run
    b = threaded(send(signum, times), nap(0.3), nn.Linear(4, 4))
    R.doing_threading = True
    try:
        return b(x), None
    except BaseException as e:
        return None, e
    finally:
        assert not others(), others()
def note(signum, frame):
    seen.append((signum, len(others()), frame is not None))

import ctypes
libc = ctypes.CDLL(None, use_errno=True)
def set_up():
    # what the system has installed for every signal, and the caller's mask
    # (x86-64 layout: handler, mask, flags, restorer; of the mask the system
    # keeps the first 64 signals, the C library leaves the rest unwritten)
    actions = []
    for number in range(1, signal.NSIG):
        action = ctypes.create_string_buffer(152)
        status = libc.sigaction(number, None, action)
        actions.append((status, action.raw[:16], action.raw[136:140], action.raw[144:152]))
    return actions, signal.pthread_sigmask(signal.SIG_BLOCK, [])
"""

SIGNAL_CASES = {
    "Ctrl-C with the host's handler": """
        out, e = run(signal.SIGINT)
        assert type(e) is KeyboardInterrupt, repr(e)
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    """,
    "a handler that returns: the call completes": """
        signal.signal(signal.SIGINT, note)
        out, e = run(signal.SIGINT)
        assert e is None and out is not None and seen == [(signal.SIGINT, 0, True)], (e, seen)
        assert signal.getsignal(signal.SIGINT) is note
    """,
    "two signals, two runs of the handler": """
        signal.signal(signal.SIGINT, note)
        out, e = run(signal.SIGINT, times=2)
        assert e is None and seen == [(signal.SIGINT, 0, True)] * 2, (e, seen)
    """,
    "two signals while an entry holds the GIL: two runs of the handler": """
        # Ctrl-C twice from outside while an entry is in one long call that
        # keeps the GIL: no thread can run Python code between the two
        signal.signal(signal.SIGINT, note)
        import subprocess
        pid = os.getpid()
        taken_here = f"[ $((0x$(awk '/^ShdPnd/ {{print $2}}' /proc/{pid}/status) & 2)) = 0 ]"
        twice = f"sleep 0.1; kill -INT {pid}; until {taken_here}; do sleep 0.01; done; sleep 0.05; kill -INT {pid}"
        spawned = threading.Event()
        def kills(x):
            sender = subprocess.Popen(["/bin/sh", "-c", twice])
            spawned.set()
            sender.wait()  # the call lasts until both are sent
            return x
        def hold(x):
            spawned.wait()
            sum(range(60_000_000))  # about 0.4 s here
            return x
        b = threaded(kills, hold, nn.Linear(4, 4))
        R.doing_threading = True
        b(x)
        assert seen == [(signal.SIGINT, 0, True)] * 2, seen
    """,
    "another signal whose handler raises": """
        class Late(Exception):
            pass
        def late(signum, frame):
            note(signum, frame)
            raise Late()
        signal.signal(signal.SIGUSR1, late)
        out, e = run(signal.SIGUSR1)
        assert type(e) is Late and seen == [(signal.SIGUSR1, 0, True)], (e, seen)
        assert signal.getsignal(signal.SIGUSR1) is late
    """,
    "an ignored SIGINT is left alone": """
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        out, e = run(signal.SIGINT)
        assert e is None and out is not None
        assert signal.getsignal(signal.SIGINT) == signal.SIG_IGN
    """,
    "off the main thread the handlers stay as they are": """
        handlers = []
        b = threaded(lambda x: handlers.append(signal.getsignal(signal.SIGINT)) or x, nn.Linear(4, 4))
        R.doing_threading = True
        done = []
        caller = threading.Thread(target=lambda: done.append(b(x)))
        caller.start()
        caller.join()
        assert len(done) == 1 and handlers == [signal.default_int_handler], handlers
        # on the main thread a stand-in notes signals while the workers run
        b(x)
        assert handlers[1] is not signal.default_int_handler
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    """,
    "the system's set-up is the same after the call": """
        import faulthandler, tempfile
        signal.signal(signal.SIGINT, note)
        signal.siginterrupt(signal.SIGINT, False)  # the restart flag
        signal.signal(signal.SIGUSR1, note)
        faulthandler.register(signal.SIGUSR1, file=tempfile.TemporaryFile(), chain=True)  # below Python's
        signal.signal(signal.SIGTERM, note)
        signal.signal(signal.SIGUSR2, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGWINCH])
        before = set_up()
        for signum in (signal.SIGINT, signal.SIGUSR1, signal.SIGTERM):
            out, e = run(signum)
            assert e is None and set_up() == before, signum
        def fails(x):
            raise ValueError("entry")
        b = threaded(send(signal.SIGINT, 1), nap(0.2), fails)
        try:
            b(x)
        except ValueError:
            pass
        assert set_up() == before and len(seen) == 4, seen
    """,
    "a handler chained below Python's runs at each arrival, after the workers": """
        # faulthandler's dump of all threads reads their Python frames without
        # a lock: it must not meet entries that are running
        import faulthandler, tempfile
        signal.signal(signal.SIGUSR1, note)
        dump = tempfile.TemporaryFile()
        faulthandler.register(signal.SIGUSR1, file=dump, all_threads=True, chain=True)
        def dumps():
            # the threads dumped: the one the dump ran on, and the others
            dump.seek(0)
            lines = dump.read().splitlines()
            return (sum(line.startswith(b"Current thread 0x") for line in lines),
                    sum(line.startswith(b"Thread 0x") for line in lines))
        during = []
        def send_and_look(x):
            send(signal.SIGUSR1, 2)(x)
            during.append(dumps())
            return x
        b = threaded(send_and_look, nap(0.3), nn.Linear(4, 4))
        R.doing_threading = True
        b(x)
        assert during == [(0, 0)] and seen == [(signal.SIGUSR1, 0, True)] * 2, (during, seen)
        assert dumps() == (2, 0), dumps()  # one dump per arrival, each of the main thread alone
        # and after the call
        signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
        assert dumps() == (3, 0) and len(seen) == 3, (seen, dumps())
    """,
    "a handler that replaces itself: the next arrival runs the new one": """
        log = []
        def second(signum, frame):
            log.append("second")
        def first(signum, frame):
            log.append("first")
            signal.signal(signal.SIGINT, second)
        signal.signal(signal.SIGINT, first)
        out, e = run(signal.SIGINT, times=2)
        assert e is None and log == ["first", "second"], (e, log)
        assert signal.getsignal(signal.SIGINT) is second
    """,
    "a handler that ignores the next arrival": """
        log = []
        def once(signum, frame):
            log.append(signum)
            signal.signal(signal.SIGUSR1, signal.SIG_IGN)
        signal.signal(signal.SIGUSR1, once)
        out, e = run(signal.SIGUSR1, times=3)
        assert e is None and out is not None and log == [signal.SIGUSR1], (e, log)
    """,
}


def run_signal_probe(code, sigint):
    """Runs `code` with SIGNALS before it in a child that starts with SIGINT
    as the host gives it, or ignored (as a job started with & from a
    script, or under nohup, inherits it); returns the finished child."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([STANDIN, TESTS]))
    ignore = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if sigint == "ignored" else None
    return subprocess.run([sys.executable, "-P", "-c", SIGNALS + textwrap.dedent(code)], env=env, cwd="/",
                          preexec_fn=ignore, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("sigint", ["host's", "ignored"])
@pytest.mark.parametrize("name", list(SIGNAL_CASES))
def test_signal_during_threaded_forward(name, sigint):
    done = run_signal_probe(textwrap.dedent(SIGNAL_CASES[name]) + "\nprint('ok')\n", sigint)
    assert done.returncode == 0 and done.stdout.split()[-1:] == ["ok"], (
        f"status {done.returncode}\n{done.stdout}\n{done.stderr}")


def test_handler_that_restores_the_default_action():
    # the second arrival meets the system's default action for SIGUSR1, as it
    # would in any other wait: the process ends by that signal
    done = run_signal_probe("""
        def once(signum, frame):
            print("handled", flush=True)
            signal.signal(signal.SIGUSR1, signal.SIG_DFL)
        signal.signal(signal.SIGUSR1, once)
        run(signal.SIGUSR1, times=2)
        print("carried on")
    """, "host's")
    assert done.returncode == -signal.SIGUSR1 and done.stdout.split() == ["handled"], (
        f"status {done.returncode}\n{done.stdout}\n{done.stderr}")


# The child of the faulthandler soak: faulthandler's dump of all threads is
# chained below a Python handler, and in each threaded call an entry sends
# SIGUSR1s to the main thread (each once the one before is taken) while its
# three siblings run module calls, whose Python frames the dump would read.
CHAINED_DUMPS = SIGNALS + """
import faulthandler, tempfile
signal.signal(signal.SIGUSR1, note)
faulthandler.register(signal.SIGUSR1, file=tempfile.TemporaryFile(), chain=True)
calls, signals = int(sys.argv[1]), int(sys.argv[2])
sent = threading.Event()
def sender(x):
    for _ in range(signals):
        signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
        taken(signal.SIGUSR1)
        time.sleep(0.002)
    sent.set()
    return x
def busy(x):
    linear = nn.Linear(4, 4)
    while not sent.is_set():
        linear(x)
    return x
b = threaded(sender, busy, busy, busy)
R.doing_threading = True
for _ in range(calls):
    sent.clear()
    b(x)
    assert not others(), others()
assert len(seen) == calls * signals, "arrivals lost"
assert seen == [(signal.SIGUSR1, 0, True)] * len(seen), "a handler ran before the workers ended"
print("ok")
"""


def chained_dumps(processes, signals, calls=4, parallel=4):
    """Runs CHAINED_DUMPS in `processes` children, `parallel` at a time;
    returns how many ended how ("ok", or the status and last line of
    standard error of each that did not)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([STANDIN, TESTS]))

    def child(_):
        done = subprocess.run([sys.executable, "-P", "-c", CHAINED_DUMPS, str(calls), str(signals)], env=env,
                              cwd="/", capture_output=True, text=True, timeout=300)
        if done.returncode == 0 and done.stdout.split()[-1:] == ["ok"]:
            return "ok"
        if done.returncode < 0:
            return f"killed by {signal.Signals(-done.returncode).name}"
        return f"status {done.returncode}: {(done.stderr.strip().splitlines() or [''])[-1]}"

    ended = {}
    with ThreadPoolExecutor(parallel) as pool:
        for how in pool.map(child, range(processes)):
            ended[how] = ended.get(how, 0) + 1
    return ended


if __name__ == "__main__" and sys.argv[1:2] == ["faulthandler"]:
    processes = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    signals = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    start = time.monotonic()
    ended = chained_dumps(processes, signals)
    print(f"{processes} processes x 4 threaded calls x {signals} SIGUSR1 with faulthandler's dump of all threads "
          f"chained, in {time.monotonic() - start:.1f} s: {ended}")
    sys.exit(0 if list(ended) == ["ok"] else 1)
elif __name__ == "__main__":
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1500
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    start = time.monotonic()
    result = interrupt_threaded_forwards(count, seed)
    print(f"{count} interrupts in {time.monotonic() - start:.1f} s, all reached the caller as "
          f"KeyboardInterrupt with no worker left: {result['inside']} inside a threaded forward, "
          f"{result['outside']} between calls; {result['calls']} calls completed; normal exit")
