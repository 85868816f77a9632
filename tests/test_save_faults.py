"""Saves in the corners where a save once went wrong: after a
sub-interpreter has existed, beside the scratch folder of a save on another
machine, on a full disk, short of descriptors, with a name that is not UTF-8
or holds a NUL, and with a relay thread whose poll fails or that cannot
start.

Most cases run in a fresh interpreter (the probes of
test_save_file_failures.py), so that a save that ends the process counts as
one failed case."""
import errno
import importlib.util
import os
import subprocess
import textwrap
import uuid

import pytest
import torch

from nettools_support import TinyNet
from probe_support import build_preloadable
from test_save_file import fmt, tools  # noqa: F401  (fixtures)
from test_save_file_failures import mounted, private_tmp, probe  # noqa: F401  (private_tmp: a fixture)

# Probe code: the descriptors this process holds, by number, and what each
# one names (a deleted file as "path (deleted)").
DESCRIPTORS = """
    def descriptors():
        held = {}
        for fd in os.listdir("/proc/self/fd"):
            try:  # the listing's own descriptor is gone by now
                held[int(fd)] = os.readlink("/proc/self/fd/" + fd)
            except FileNotFoundError:
                pass
        return held
"""


def with_descriptors(body):
    """Probe code: DESCRIPTORS, then body."""
    return textwrap.dedent(DESCRIPTORS) + textwrap.dedent(body)


@pytest.fixture(scope="session")
def relay_shim(tmp_path_factory):
    """The preloadable library of relay_shim.cpp, built for this run."""
    return build_preloadable(tmp_path_factory, "relay_shim.cpp")


def assert_loads_as(tools, folder, name, net):
    loaded = tools.load_net(TinyNet(seed=0), str(folder), name + "_tvl")
    want = net.state_dict()
    assert all(torch.equal(loaded.state_dict()[k], v) for k, v in want.items())


# --- a sub-interpreter ----------------------------------------------------------------------

def test_saves_after_a_sub_interpreter_has_existed(fmt, tmp_path, private_tmp):
    """Once any sub-interpreter has existed, PyGILState_Check answers 1 on
    every thread: a new file and one over it still save and load, and
    nothing is left beside them."""
    if importlib.util.find_spec("_xxsubinterpreters") is None:
        pytest.skip("this Python makes no sub-interpreters")
    folder = tmp_path / "out"
    probe(fmt, f"""
        import _xxsubinterpreters as interpreters
        interpreters.destroy(interpreters.create())
        folder = {str(folder)!r}
        for seed in (1, 2):
            NT.tg_save_net(TinyNet(seed=seed), folder, "net")
            loaded = NT.load_net(TinyNet(seed=0), folder, "net_tvl").state_dict()
            assert all(torch.equal(loaded[k], v) for k, v in TinyNet(seed=seed).state_dict().items())
            assert os.listdir(folder) == ["net_tvl.pt"] and os.listdir({str(private_tmp)!r}) == []
    """, env={"TMPDIR": str(private_tmp)})


# --- a scratch folder of another machine ------------------------------------------------------

def this_boot_and_pid_namespace():
    with open("/proc/sys/kernel/random/boot_id") as f:
        return f.read().strip(), os.readlink("/proc/self/ns/pid")


def ended_pid():
    done = subprocess.Popen(["true"])
    done.wait()
    return done.pid


# Whose save the marker names: (boot id, PID namespace), from this
# machine's; and whether a save must leave the folder.
OWNERS = {
    "another machine": (lambda boot, ns: (str(uuid.uuid4()), ns), True),
    "another PID namespace": (lambda boot, ns: (boot, f"pid:[{int(ns[5:-1]) + 1}]"), True),
    "an ended process here": (lambda boot, ns: (boot, ns), False),
}


@pytest.mark.parametrize("fmt", ["safetensors"])  # the tidying comes before either format's writer
@pytest.mark.parametrize("lock", ["lock 0", "lock 1"])
@pytest.mark.parametrize("owner", OWNERS)
def test_a_scratch_folder_from_another_machine_or_pid_namespace_stays(tools, tmp_path, owner, lock):
    """A scratch folder whose save ran elsewhere (an NFS mount with local
    locks: its flock is free here even while it runs) is never debris,
    whatever its lock line says. The folder of an ended process here goes,
    under the same marker otherwise."""
    pick, stays = OWNERS[owner]
    boot, ns = pick(*this_boot_and_pid_namespace())
    planted = tmp_path / ".tg5a7e0c01"
    planted.mkdir(mode=0o700)
    files = {".tg-save": (f"torvelgrad save in progress\n{lock}\nboot {boot}\npidns {ns}\n"
                          f"pid {ended_pid()}\nstart 4242\n").encode(),
             "net_tvl.pt": b"half written"}
    for name, data in files.items():
        (planted / name).write_bytes(data)
    tools.tg_save_net(TinyNet(seed=1), str(tmp_path), "net")
    assert_loads_as(tools, tmp_path, "net", TinyNet(seed=1))
    if stays:
        assert {p.name: p.read_bytes() for p in planted.iterdir()} == files
    else:
        assert not planted.exists()


# --- a full disk ----------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["ext2", "ext4", "tmpfs"])
def test_a_full_disk_raises_enospc_and_gives_the_room_back(fmt, tmp_path, kind):
    """A network that does not fit: OSError(ENOSPC) naming the target, from
    the writer's own error with its message; while that error is still held
    (and no garbage collection runs), the staged file's room is free again
    and no file of the disk is open; a save that fits then lands."""
    with mounted(tmp_path / "disk", kind, 8) as disk:
        probe(fmt, with_descriptors(f"""
            import gc
            gc.disable()  # the room must come back without the collector
            folder = {str(disk)!r}
            target = os.path.join(folder, "net_tvl.pt")
            def free():
                status = os.statvfs(folder)
                return status.f_bfree * status.f_frsize
            listing, before = sorted(os.listdir(folder)), free()
            raised = []
            def around(write, obj, path):
                try:
                    return write(obj, path)
                except Exception as e:
                    raised.append((e, str(e)))
                    raise
            wrap_writer(around)
            try:  # two layers of 4 * width**2 bytes each: 1.5 times the free room
                NT.tg_save_net(network(1, int((1.5 * before / 8) ** 0.5)), folder, "net")
            except OSError as e:
                error = e
            else:
                raise AssertionError("a save that did not fit reported success")
            assert error.errno == errno.ENOSPC and error.filename == target, (repr(error), error.filename)
            if raised:  # where the writer wrote the file itself
                assert error.__cause__ is raised[0][0] and str(error.__cause__) == raised[0][1], \\
                    (repr(error.__cause__), raised[0][1])
            held = [link for link in descriptors().values() if link.startswith(folder + "/")]
            assert held == [], held
            assert before - free() <= 8 * os.statvfs(folder).f_frsize, (before, free())
            assert sorted(os.listdir(folder)) == listing

            unwrap_writer()
            fits = network(2, int((0.4 * before / 8) ** 0.5))  # more than half the room
            NT.tg_save_net(fits, folder, "net")
            assert which(target, {{2: fits}}) == 2
        """))


# --- few descriptors left -------------------------------------------------------------------

# Under the sanitizers (scripts/sanitize.sh preloads their runtimes), UBSan
# checks the type of each object a member call meets by reading its memory
# through a pipe of its own; with no descriptor left it cannot make one, and
# reports every such call as one on an object of the wrong type ("invalid
# vptr", "memory cannot be printed").
SANITIZED = "libubsan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' runtime needs descriptors of its own for its checks")
def test_no_error_names_a_scratch_path_however_few_descriptors_are_left(fmt, tmp_path, private_tmp):
    """RLIMIT_NOFILE stepped up from what the process holds until saves
    land: every failing save's error names the target or no path at all,
    never a path into a scratch folder (in the target's folder or the
    temporary one) or one through /proc/self/fd."""
    folder = tmp_path / "out"
    probe(fmt, with_descriptors(f"""
        import re, resource
        folder, temporary = {str(folder)!r}, {str(private_tmp)!r}
        target = os.path.join(folder, "net_tvl.pt")
        NT.tg_save_net(TinyNet(seed=1), folder, "net")  # what a save loads or opens once is in
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        scratch = re.compile(r"/\\.tg[0-9a-f]{{8}}|/proc/self/fd/")
        held = descriptors()
        failed, saved = [], 0
        for limit in range(len(held), max(held) + 40):
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
            try:
                NT.tg_save_net(TinyNet(seed=2), folder, "net")
            except Exception as e:
                error = e
            else:
                saved += 1
                continue
            finally:
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
            message = str(error)
            failed.append(f"{{limit}}: {{type(error).__name__}}: {{message}}")
            rest = message.replace(target, "")
            assert not scratch.search(message) and folder not in rest and temporary not in rest, failed[-1]
            if isinstance(error, OSError):
                assert error.filename in (None, target) and error.filename2 is None, failed[-1]
        print("\\n".join(failed))
        assert failed and saved, (failed, saved)
        assert which(target, {{2: TinyNet(seed=2)}}) == 2
    """), env={"TMPDIR": str(private_tmp)})


# --- names ----------------------------------------------------------------------------------

@pytest.mark.parametrize("where", ["name", "folder"])
def test_a_path_that_is_not_utf8_loads_back(tools, fmt, tmp_path, where):
    """What tg_save_net writes, load_net reads: a name or folder holding a
    byte that is not UTF-8 (as os.listdir hands such names out). Torch 1.x's
    archive writer takes no such file name, and the save refuses it."""
    odd = os.fsdecode(b"n\xff")
    folder, name = (tmp_path, odd) if where == "name" else (tmp_path / odd, "net")
    if where == "name" and fmt == "torch" and torch.__version__.startswith("1."):
        with pytest.raises(ValueError):
            tools.tg_save_net(TinyNet(seed=3), str(folder), name)
        assert os.listdir(tmp_path) == []
        return
    tools.tg_save_net(TinyNet(seed=3), str(folder), name)
    assert os.listdir(folder) == [name + "_tvl.pt"]
    assert_loads_as(tools, folder, name, TinyNet(seed=3))


@pytest.mark.parametrize("where", ["name", "folder"])
def test_a_nul_byte_in_a_load_is_a_value_error(tools, fmt, tmp_path, where):
    """As for the host's open: a ValueError, never a read of the path cut at
    the NUL (which here names a saved network)."""
    tools.tg_save_net(TinyNet(seed=1), str(tmp_path), "net")
    cut = str(tmp_path / "net_tvl.pt")
    folder, name = (str(tmp_path), "net_tvl.pt\x00x") if where == "name" else (cut + "\x00x", "net_tvl")
    with pytest.raises(ValueError):
        tools.load_net(TinyNet(seed=0), folder, name)


# --- the relay thread -----------------------------------------------------------------------

# relay_shim.cpp's switches for each fault, its counter of the calls failed,
# and the width of the networks saved (two layers of 4 * width**2 bytes).
# torch starts writing 0.1 s into the save, and the relay's first poll fails
# 0.5 s after it began: by then torch waits on a full pipe (8 MB), or has
# written all (0.5 MB).
FAILING_POLL = {"relay_poll_errno": errno.EIO, "relay_poll_delay_ms": 500}
RELAY_FAULTS = {
    "a poll fails while torch writes": (FAILING_POLL, "relay_polls_failed", 1024),
    "a poll fails after torch wrote": (FAILING_POLL, "relay_polls_failed", 256),
    "no thread starts": ({"refuse_threads": errno.EAGAIN}, "threads_refused", 1024),
}


@pytest.mark.parametrize("fault", RELAY_FAULTS)
def test_a_relay_that_fails_fails_the_save(tmp_path, relay_shim, fault):
    """Where a thread copies torch's archive from a pipe into the file (told
    by the failure injected here reaching a call): a poll of its that fails,
    or a thread that cannot start, fails the save (an OSError naming the
    target; the host's error where no thread starts) instead of landing a
    short file or ending the process; the old file stays as it was, and no
    descriptor stays open. Where no such thread runs, the save lands."""
    folder = tmp_path / "out"
    switches, counter, width = RELAY_FAULTS[fault]
    probe("torch", with_descriptors(f"""
        import gc
        folder = {str(folder)!r}
        target = os.path.join(folder, "net_tvl.pt")
        nets = {{1: network(1, {width}), 2: network(2, {width})}}
        NT.tg_save_net(nets[1], folder, "net")
        old, inode, before = open(target, "rb").read(), os.stat(target).st_ino, descriptors()
        wrap_writer(lambda write, obj, path: (time.sleep(0.1), write(obj, path)))
        for name, value in {switches!r}.items():
            shim(name, value)
        try:
            NT.tg_save_net(nets[2], folder, "net")
        except Exception as e:
            outcome = e
        else:
            outcome = None
        for name in {switches!r}:
            shim(name, 0)
        print("injected", shim({counter!r}), repr(outcome))
        if shim({counter!r}):
            assert outcome is not None, "saved"
            assert isinstance(outcome, OSError) or {fault!r} == "no thread starts", repr(outcome)
            if isinstance(outcome, OSError):
                assert outcome.filename == target, (repr(outcome), outcome.filename)
            assert open(target, "rb").read() == old and os.stat(target).st_ino == inode
        else:
            assert outcome is None and which(target, nets) == 2, repr(outcome)
        del outcome
        deadline = time.monotonic() + 10  # a relay thread may still be ending
        while descriptors() != before and time.monotonic() < deadline:
            gc.collect()
            time.sleep(0.01)
        assert descriptors() == before, (before, descriptors())
        assert os.listdir(folder) == ["net_tvl.pt"]
    """), shim=relay_shim, timeout=60)
