"""Saves where the file system or the process gets in the way: locks that
behave as on NFS, folders that look like a save's, NUL bytes in names, kills
part way through an in-place write, a file system without fallocate,
fs.protected_regular, the GIL around blocking calls, inode flags, no folder
anywhere, a shortage of descriptors and paths close to the longest.

Most cases run in a fresh interpreter that a preloaded library
(save_shim.cpp) or a system-call filter gives the behaviour wanted; file
systems are small tmpfs and loop mounts (root only)."""
import contextlib
import errno
import os
import subprocess
import textwrap

import pytest

from nettools_support import TinyNet
from probe_support import build_preloadable, preloading, run_probe
from test_save_file import (NOBODY, STARTS_A_PROCESS, assert_holds, direct_save, file_state, fmt,  # noqa: F401
                            needs_seccomp, open_tmp, plain_target, restricted_probe, tools)


@pytest.fixture(scope="session")
def shim(tmp_path_factory):
    """The preloadable library of save_shim.cpp, built for this run."""
    return build_preloadable(tmp_path_factory, "save_shim.cpp")


# What every probe starts with: the tools in the format under test, the
# shim's switches, small networks and a reader that tells which network a
# file holds.
PRELUDE = """
    import ctypes, errno, os, signal, stat, subprocess, sys, time
    import safetensors.torch, torch
    from torch import nn
    import torvelgrad.tg_nettools as NT
    from nettools_support import Config, Steps, TinyNet, use_stand_ins
    FMT = {fmt!r}
    use_stand_ins(NT, Steps(), Config(using_safe_tensors=FMT == "safetensors"))
    torch.set_num_threads(1)  # the probes fork
    LIB = ctypes.CDLL(None)

    def shim(name, value=None):
        var = ctypes.c_long.in_dll(LIB, name)
        if value is not None:
            var.value = value
        return var.value

    def shim_log(name):
        return ctypes.string_at(ctypes.addressof(ctypes.c_char.in_dll(LIB, name))).decode().split()

    def network(seed, width=8, layers=2):
        torch.manual_seed(seed)
        net = nn.Sequential(*[nn.Linear(width, width) for _ in range(layers)])
        net.tracker_string = "t"
        return net

    def stored(path):
        if FMT == "safetensors":
            with open(path, "rb") as f:
                return safetensors.torch.load(f.read())
        return torch.load(path, weights_only=False).state_dict()

    def which(path, nets):
        # The key of the network the file holds; "refused" when its reader
        # takes it for no network, "mix" when it holds parts of several.
        try:
            got = stored(path)
        except Exception:
            return "refused"
        for key, net in nets.items():
            want = net.state_dict()
            if set(got) == set(want) and all(torch.equal(got[k], v) for k, v in want.items()):
                return key
        return "mix"

    def wrap_writer(around):
        # Runs around(write, obj, path) in place of the format's writer.
        if FMT == "safetensors":
            real, real_bytes = NT.save_file, NT.save
            NT.save_file = lambda obj, path: around(real, obj, path)
            NT.save = lambda obj: around(lambda o, p: real_bytes(o), obj, None)
        else:
            real = torch.save
            fake = type(sys)("fake_torch")
            fake.save = lambda obj, path: around(real, obj, path)
            fake.__version__ = torch.__version__
            NT.torch = fake

    def unwrap_writer():
        NT.save_file, NT.save, NT.torch = safetensors.torch.save_file, safetensors.torch.save, torch

    def killed_save(folder, seed):
        # A save of TinyNet(seed) in a child process, killed once its new file is written.
        child = os.fork()
        if child == 0:
            wrap_writer(lambda write, obj, path: (write(obj, path), os.kill(os.getpid(), signal.SIGKILL)))
            NT.tg_save_net(TinyNet(seed=seed), folder, "net")
            os._exit(0)
        os.waitpid(child, 0)
"""


def probe(fmt, body, *, shim=None, env=None, wrap=None, timeout=180):
    """Runs PRELUDE and body in a fresh interpreter (with `shim` preloaded,
    `env` added, and `wrap(code)` around the whole, for a system-call
    filter); returns its standard output, which must end in "ok"."""
    code = textwrap.dedent(PRELUDE.format(fmt=fmt)) + textwrap.dedent(body) + "\nprint('ok')\n"
    if wrap is not None:
        code = wrap(code)
    done = run_probe(code, timeout, env=dict(env or {}, **({"LD_PRELOAD": preloading(shim)} if shim else {})))
    assert done.returncode == 0 and done.stdout.split()[-1:] == ["ok"], \
        f"status {done.returncode}\n{done.stdout}\n{done.stderr}"
    return done.stdout


@pytest.fixture
def private_tmp(tmp_path):
    """A temporary folder for the probe alone (TMPDIR), to see what a save
    leaves there."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    return folder


@contextlib.contextmanager
def mounted(where, kind, size_mb):
    """A file system of `kind` ("tmpfs", "ext2", "ext4") and size at
    `where`, for the block; skips where none can be mounted here."""
    where.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a file system needs root")
    if kind == "tmpfs":
        command = ["mount", "-t", "tmpfs", "-o", f"size={size_mb}m", "tmpfs", str(where)]
    else:
        image = where.parent / f"{where.name}.img"
        with open(image, "wb") as f:
            f.truncate(size_mb << 20)
        made = subprocess.run([f"mkfs.{kind}", "-q", "-F", "-m", "0", str(image)], capture_output=True)
        if made.returncode != 0:
            pytest.skip(f"cannot make an {kind} file system here")
        command = ["mount", "-o", "loop", str(image), str(where)]
    if subprocess.run(command, capture_output=True).returncode != 0:
        pytest.skip(f"cannot mount {kind} here")
    try:
        yield where
    finally:
        subprocess.run(["umount", str(where)], check=True)


# --- item: locks that behave as on NFS ----------------------------------------------------

# A save of TinyNet(seed=9) into a folder under another name, by another process.
OTHER_SAVE = """
import sys, torvelgrad.tg_nettools as NT
from nettools_support import Config, Steps, TinyNet, use_stand_ins
use_stand_ins(NT, Steps(), Config(using_safe_tensors=sys.argv[2] == "safetensors"))
NT.tg_save_net(TinyNet(seed=9), sys.argv[1], "other")
"""


@pytest.mark.parametrize("locks", ["as on NFS", "refused"])
def test_saves_rename_and_leave_only_the_target_where_locks_fail(fmt, tmp_path, private_tmp, shim, locks):
    """As on NFS an exclusive flock needs a descriptor open for writing;
    refused, every flock fails. Repeated saves replace the target by a rename
    (the old inode keeps its content and loses its name) and leave nothing
    beside it or in the temporary folder. Without a lock, a save's folder
    survives another process's tidying while it runs, and the folder of a
    killed save goes with the next save."""
    folder = tmp_path / "out"
    folder.mkdir()
    out = probe(fmt, f"""
        folder, temporary = {str(folder)!r}, {str(private_tmp)!r}
        target = os.path.join(folder, "net_tvl.pt")
        for seed in (1, 2, 3):
            old = os.open(target, os.O_RDONLY) if seed > 1 else None
            NT.tg_save_net(TinyNet(seed=seed), folder, "net")
            if old is not None:
                assert os.fstat(old).st_nlink == 0 and os.fstat(old).st_ino != os.stat(target).st_ino
                assert which("/proc/self/fd/%d" % old, {{seed - 1: TinyNet(seed=seed - 1)}}) == seed - 1
                os.close(old)
            assert which(target, {{seed: TinyNet(seed=seed)}}) == seed
            assert os.listdir(folder) == ["net_tvl.pt"] and os.listdir(temporary) == [], os.listdir(folder)

        # Another process saves beside this save while it runs.
        seen = []
        def around(write, obj, path):
            write(obj, path)
            subprocess.run([sys.executable, "-P", "-c", {OTHER_SAVE!r}, folder, FMT], check=True)
            seen.append(sorted(n for n in os.listdir(folder) if n.startswith(".tg")))
        wrap_writer(around)
        old = os.open(target, os.O_RDONLY)
        NT.tg_save_net(TinyNet(seed=4), folder, "net")
        unwrap_writer()
        assert len(seen) == 1 and len(seen[0]) == 1, seen  # this save's folder stayed
        assert os.fstat(old).st_nlink == 0  # and the save went by rename
        os.close(old)
        assert sorted(os.listdir(folder)) == ["net_tvl.pt", "other_tvl.pt"], os.listdir(folder)
        assert which(target, {{4: TinyNet(seed=4)}}) == 4

        # A save killed part way leaves its folder; the next save removes it.
        killed_save(folder, 5)
        assert len([n for n in os.listdir(folder) if n.startswith(".tg")]) == 1
        NT.tg_save_net(TinyNet(seed=6), folder, "net")
        assert sorted(os.listdir(folder)) == ["net_tvl.pt", "other_tvl.pt"], os.listdir(folder)
        assert os.listdir(temporary) == []
    """, shim=shim, env={"SHIM_LOCKS": "1" if locks == "as on NFS" else "2", "TMPDIR": str(private_tmp)})
    assert out.split() == ["ok"]


# --- item: debris is what a save wrote ---------------------------------------------------------

def test_only_the_debris_of_saves_goes(fmt, tmp_path):
    """Folders of the user's own that look like scratch folders stay whole
    (files only; files and a folder; a file under the marker's name that no
    save wrote); an empty one goes. The folders of killed saves go, with
    their named pipes on torch 1.x, and the folder of a save that runs
    stays."""
    folder = tmp_path / "out"
    folder.mkdir()
    mine = {".tg12345678": {"a.txt": b"a", "b.bin": b"b" * 100},
            ".tgabcdef01": {"notes": b"n", "sub/deeper": b"d"},
            ".tg0badf00d": {".tg-save": b"torvelgrad save in progress\n", "kept": b"k"}}
    for name, files in mine.items():
        (folder / name).mkdir()
        for path, data in files.items():
            (folder / name / path).parent.mkdir(exist_ok=True)
            (folder / name / path).write_bytes(data)

    def snapshot():
        return {name: sorted((os.path.relpath(os.path.join(root, f), folder / name),
                              open(os.path.join(root, f), "rb").read())
                             for root, _, fs in os.walk(folder / name) for f in fs) for name in mine}

    before = snapshot()
    (folder / ".tg00000002").mkdir()  # empty
    out = probe(fmt, """
        folder = {folder!r}
        mine = {mine!r}
        NT.tg_save_net(TinyNet(seed=1), folder, "net")
        scratch = lambda: sorted(n for n in os.listdir(folder) if n.startswith(".tg") and n not in mine)

        # A save that waits in its writer until told to go on.
        go, wait = os.pipe()
        child = os.fork()
        if child == 0:
            os.close(wait)  # so that it goes on when this probe ends
            wrap_writer(lambda write, obj, path: (write(obj, path), os.read(go, 1)))
            NT.tg_save_net(TinyNet(seed=4), folder, "net")
            os._exit(0)
        deadline = time.monotonic() + 30
        while len(scratch()) < 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        running = scratch()

        # A save killed once its new file is written, beside the one that waits.
        killed_save(folder, 2)
        killed = [n for n in scratch() if n not in running]
        assert len(killed) == 1 and len(scratch()) == 2, (killed, scratch())
        print("debris", *sorted(os.listdir(os.path.join(folder, killed[0]))))

        NT.tg_save_net(TinyNet(seed=5), folder, "net")  # tidies
        assert scratch() == running, (scratch(), running)
        os.write(wait, b"x")
        assert os.waitpid(child, 0)[1] == 0
        assert scratch() == [] and which(os.path.join(folder, "net_tvl.pt"), {4: TinyNet(seed=4)}) == 4
        assert sorted(os.listdir(folder)) == sorted(mine + ["net_tvl.pt"]), os.listdir(folder)
    """.replace("{folder!r}", repr(str(folder))).replace("{mine!r}", repr(sorted(mine))))
    assert snapshot() == before
    debris = out.split()[1:-1]  # what the killed saves had left: a marker, the new file, the pipe on 1.x
    assert ".tg-save" in debris


# --- item: NUL bytes -----------------------------------------------------------------------

@pytest.mark.parametrize("where", ["name", "folder"])
def test_a_nul_byte_in_the_path_is_a_value_error(tools, fmt, tmp_path, where):
    """As a direct write: ValueError, and nothing written (the path cut at the
    NUL named another file)."""
    with pytest.raises(ValueError, match="null"):
        open(tmp_path / "a\x00b", "wb")
    with pytest.raises(ValueError, match="null"):
        if where == "name":
            tools.tg_save_net(TinyNet(), str(tmp_path), "a\x00b")
        else:
            tools.tg_save_net(TinyNet(), str(tmp_path / "a\x00b"), "net")
    assert os.listdir(tmp_path) == []


# --- item: in place, never a mix -------------------------------------------------------------

# Two networks of the same shapes (3 MB), a hard-linked target (so saved in
# place) that holds network 1.
IN_PLACE = """
    folder = {folder!r}
    nets = {{1: network(1, 512, 3), 2: network(2, 512, 3)}}
    target = os.path.join(folder, "net_tvl.pt")
    NT.tg_save_net(nets[1], folder, "net")
    os.link(target, os.path.join(os.path.dirname(folder), "second"))
    status = os.stat(target)
"""


def test_an_in_place_save_killed_after_any_write_never_loads_as_a_mix(fmt, tmp_path, shim):
    """The save of network 2 over network 1 is killed right after its first,
    second, ... write into the target, until one runs to its end: each time
    the file holds network 1, network 2, or nothing a reader takes; never
    parts of both."""
    folder = tmp_path / "out"
    folder.mkdir()
    out = probe(fmt, textwrap.dedent(IN_PLACE.format(folder=str(folder))) + textwrap.dedent("""
        outcomes = []
        for writes in range(1, 40):
            NT.tg_save_net(nets[1], folder, "net")
            child = os.fork()
            if child == 0:
                shim("shim_kill_dev", status.st_dev)
                shim("shim_kill_ino", status.st_ino)
                shim("shim_kill_after", writes)
                NT.tg_save_net(nets[2], folder, "net")
                os._exit(0)
            killed = os.WIFSIGNALED(os.waitpid(child, 0)[1])
            outcomes.append(str(which(target, nets)))
            if not killed:
                break
        assert os.stat(target).st_ino == status.st_ino and os.stat(target).st_nlink == 2
        NT.tg_save_net(nets[1], folder, "net")
        assert os.listdir(folder) == ["net_tvl.pt"], os.listdir(folder)
        print(*outcomes)
    """), shim=shim)
    outcomes = out.split()[:-1]
    assert "mix" not in outcomes, outcomes
    assert outcomes[-1] == "2" and "refused" in outcomes, outcomes  # kills did land part way


def test_kill_9_during_in_place_saves_never_leaves_a_mix(fmt, tmp_path):
    """A process saves networks 1 and 2 in turn in place until it is killed
    at a random moment, 40 times: every file left holds one of them or
    nothing a reader takes, and the next save leaves only the target."""
    folder = tmp_path / "out"
    folder.mkdir()
    out = probe(fmt, textwrap.dedent(IN_PLACE.format(folder=str(folder))) + textwrap.dedent("""
        import random
        random.seed(25)
        outcomes = {}
        for _ in range(40):
            child = os.fork()
            if child == 0:
                for turn in range(10**9):
                    NT.tg_save_net(nets[1 + turn % 2], folder, "net")
            time.sleep(random.uniform(0.0, 0.08))
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
            outcome = str(which(target, nets))
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
        NT.tg_save_net(nets[1], folder, "net")
        assert os.listdir(folder) == ["net_tvl.pt"], os.listdir(folder)
        print(*(f"{k}={v}" for k, v in sorted(outcomes.items())))
    """))
    outcomes = dict(o.split("=") for o in out.split()[:-1])
    assert "mix" not in outcomes, outcomes
    assert sum(map(int, outcomes.values())) == 40


def test_an_in_place_save_that_does_not_fit_leaves_the_old_file_where_fallocate_is_missing(fmt, tmp_path):
    """ext2 has no fallocate. The new file fits beside the old one, but then
    not over it: the save fails with ENOSPC naming the target, and the old
    file is whole."""
    with mounted(tmp_path / "small", "ext2", 8) as mount:
        folder = mount / "out"
        folder.mkdir()
        probe(fmt, """
            folder = {folder!r}
            target = os.path.join(folder, "net_tvl.pt")
            NT.tg_save_net(network(1, 64), folder, "net")
            os.link(target, os.path.join(folder, "second"))
            old = open(target, "rb").read()
            NT.tg_save_net(network(2, 512, 2), {measure!r}, "net")  # the new file's size, on another disk
            new = os.path.getsize(os.path.join({measure!r}, "net_tvl.pt"))
            grow = new - len(old)
            free = os.statvfs(folder).f_bavail * os.statvfs(folder).f_frsize
            with open(os.path.join({mount!r}, "filler"), "wb") as f:
                f.write(bytes(free - new - grow // 2))
            try:
                NT.tg_save_net(network(2, 512, 2), folder, "net")
            except OSError as e:
                assert e.errno == errno.ENOSPC and e.filename == target, (e.errno, e.filename)
            else:
                raise AssertionError("a save that does not fit reported success")
            assert open(target, "rb").read() == old
            assert sorted(os.listdir(folder)) == ["net_tvl.pt", "second"], os.listdir(folder)
        """.format(folder=str(folder), mount=str(mount), measure=str(tmp_path)))


# --- item: fs.protected_regular ----------------------------------------------------------------

@contextlib.contextmanager
def protected_regular(level):
    """fs.protected_regular at `level` for the block, as it was afterwards."""
    setting = "/proc/sys/fs/protected_regular"
    try:
        with open(setting) as f:
            was = f.read().strip()
        with open(setting, "w") as f:
            f.write(str(level))
    except OSError as e:
        pytest.skip(f"cannot set fs.protected_regular here ({e})")
    try:
        yield
    finally:
        with open(setting, "w") as f:
            f.write(was)


def test_protected_regular_refuses_what_it_refuses_a_direct_write(tools, fmt, open_tmp):
    """With fs.protected_regular=1 (systemd's default) root may not open
    another user's file in a world-writable sticky folder with O_CREAT: a
    direct write is refused, and so is the save."""
    if os.geteuid() != 0:
        pytest.skip("opens another user's file: needs root")
    folder = open_tmp / "shared"
    folder.mkdir()
    folder.chmod(0o1777)
    target = plain_target(folder, 0o666, (NOBODY, NOBODY))
    before = file_state(target)
    with protected_regular(1):
        with pytest.raises(PermissionError):
            open(target, "wb")
        with pytest.raises(PermissionError) as raised:
            tools.tg_save_net(TinyNet(seed=7), str(folder), "net")
    assert raised.value.filename == str(target)
    assert file_state(target) == before and target.read_bytes() == b"old"
    assert os.listdir(folder) == ["net_tvl.pt"]


# --- item: the GIL ---------------------------------------------------------------------------

def test_no_file_system_call_of_a_save_holds_the_gil(fmt, tmp_path, shim):
    """Every call that the save machinery makes into the file system runs
    without the GIL: a save over a plain file (rename), over a hard-linked
    one (in place) and a failing one (clean-up). fsync, rename, unlink,
    rmdir, mkdir and flock take 250 ms each here; another Python thread
    keeps running."""
    folder = tmp_path / "out"
    folder.mkdir()
    out = probe(fmt, f"""
        import threading
        folder = {str(folder)!r}
        target = os.path.join(folder, "net_tvl.pt")
        NT.tg_save_net(TinyNet(seed=1), folder, "net")
        ticks, running = [], [True]
        def tick():
            while running[0]:
                ticks.append(time.monotonic())
                time.sleep(0.005)
        ticker = threading.Thread(target=tick)
        ticker.start()
        class Fails(Exception):
            pass
        def fail(write, obj, path):
            raise Fails()
        shim("shim_slow_ms", 250)
        shim("shim_watch", 1)
        NT.tg_save_net(TinyNet(seed=2), folder, "net")  # renamed over a plain file
        os.link(target, os.path.join({str(tmp_path)!r}, "second"))
        NT.tg_save_net(TinyNet(seed=3), folder, "net")  # in place
        wrap_writer(fail)
        try:
            NT.tg_save_net(TinyNet(seed=4), folder, "net")
        except Fails:
            pass
        shim("shim_watch", 0)
        running[0] = False
        ticker.join()
        assert which(target, {{3: TinyNet(seed=3)}}) == 3 and os.listdir(folder) == ["net_tvl.pt"]
        gap = max(b - a for a, b in zip(ticks, ticks[1:]))
        print("held", *shim_log("shim_held_log"))
        print("seen", *sorted(set(shim_log("shim_seen_log"))))
        print("gap", round(gap, 3))
    """, shim=shim)
    lines = {line.split()[0]: line.split()[1:] for line in out.splitlines() if line.strip() and line != "ok"}
    assert lines["held"] == [], out
    assert {"fsync", "renameat", "unlinkat"} <= set(lines["seen"]), out  # the library saw the save's calls
    assert float(lines["gap"][0]) < 0.2, out


# --- item: inode flags ---------------------------------------------------------------------------

def test_inode_flags_are_carried_over_or_kept_in_place(fmt, tmp_path, shim):
    """ext4: a file with nodump and noatime (chattr +dA) is replaced by a
    rename that keeps both; where the flags cannot be set on the new file
    (refused here), the save goes in place and the file keeps them."""
    with mounted(tmp_path / "disk", "ext4", 16) as mount:
        (mount / "out").mkdir()
        probe(fmt, """
            from nettools_support import FS_NOATIME_FL as NOATIME, FS_NODUMP_FL as NODUMP, inode_flags
            folder = {folder!r}
            target = os.path.join(folder, "net_tvl.pt")
            for refused in (False, True):
                NT.tg_save_net(TinyNet(seed=1), folder, "net")
                fd = os.open(target, os.O_RDONLY)
                inode_flags(target, add=NODUMP | NOATIME)
                shim("shim_refuse_setflags", int(refused))
                NT.tg_save_net(TinyNet(seed=2), folder, "net")
                shim("shim_refuse_setflags", 0)
                flags = inode_flags(target)
                assert flags & (NODUMP | NOATIME) == NODUMP | NOATIME, (refused, hex(flags))
                renamed = os.fstat(fd).st_nlink == 0
                assert renamed == (not refused), refused
                assert which(target, {{2: TinyNet(seed=2)}}) == 2
                assert os.listdir(folder) == ["net_tvl.pt"]
                os.close(fd)
        """.format(folder=str(mount / "out")), shim=shim)


# --- item: no folder anywhere ----------------------------------------------------------------

MKDIR_REFUSED = {"mkdir": errno.EPERM, "mkdirat": errno.EPERM}


def test_where_no_folder_can_be_made_anywhere(fmt, tmp_path, private_tmp):
    """mkdir is refused throughout the process. A new target is written as a
    direct save writes it; an existing one is staged in memory and written in
    place (the PyTorch archive's top folder is then "archive"); a failing or
    interrupted writer leaves nothing new and the old file whole."""
    needs_seccomp()
    folder = tmp_path / "out"
    folder.mkdir()
    (folder / "old_tvl.pt").write_bytes(b"old")
    (folder / "kept_tvl.pt").write_bytes(b"kept")
    (tmp_path / "direct").mkdir()
    direct_save(fmt, TinyNet(seed=7), tmp_path / "direct" / "new_tvl.pt")
    direct_save(fmt, TinyNet(seed=7), tmp_path / "direct" / "old_tvl.pt")
    out = probe(fmt, f"""
        folder = {str(folder)!r}
        try:
            os.mkdir(os.path.join(folder, "x"))
        except PermissionError:
            pass
        else:
            raise AssertionError("mkdir was not refused")
        NT.tg_save_net(TinyNet(seed=7), folder, "new")
        NT.tg_save_net(TinyNet(seed=7), folder, "old")
        class Fails(Exception):
            pass
        for error in (Fails(), KeyboardInterrupt()):
            def fail(write, obj, path):
                write(obj, path) if path is not None else None
                raise error
            wrap_writer(fail)
            for name in ("failed", "kept"):
                try:
                    NT.tg_save_net(TinyNet(seed=8), folder, name)
                except (Fails, KeyboardInterrupt) as e:
                    assert e is error
                else:
                    raise AssertionError("the save did not fail")
            unwrap_writer()
        print(*sorted(os.listdir(folder)), *os.listdir({str(private_tmp)!r}))
    """, env={"TMPDIR": str(private_tmp)}, wrap=lambda code: restricted_probe(MKDIR_REFUSED, code))
    assert out.split() == ["kept_tvl.pt", "new_tvl.pt", "old_tvl.pt", "ok"]
    assert (folder / "kept_tvl.pt").read_bytes() == b"kept"
    for name in ("new_tvl.pt", "old_tvl.pt"):
        assert_holds(fmt, folder / name, TinyNet(seed=7))
    ours, direct = [(f / "new_tvl.pt").read_bytes() for f in (folder, tmp_path / "direct")]
    relayed = fmt == "torch" and relay_torch()
    assert (ours == direct) != relayed  # torch 1.x's relay writes through a file object
    ours, direct = [(f / "old_tvl.pt").read_bytes() for f in (folder, tmp_path / "direct")]
    if fmt == "torch":
        assert ours[30:37] == b"archive" and direct[30:37] == b"old_tvl"
    else:
        assert ours == direct


def relay_torch():
    import torch

    return torch.__version__.startswith("1.")


def test_a_read_only_folder_with_a_writable_model_file(fmt, open_tmp):
    """A read-only container with a writable file mounted in: the folder and
    every temporary folder are read-only to the user. The file is saved in
    place, as a direct save would; a new file there is the direct save's
    PermissionError, naming it."""
    if os.geteuid() != 0:
        pytest.skip("lays out files of two users: needs root")
    folder = open_tmp / "app"
    folder.mkdir()
    target = plain_target(folder, 0o644, (NOBODY, NOBODY))
    probe(fmt, f"""
        import tempfile
        os.setgid({NOBODY})
        os.setuid({NOBODY})
        tempfile.tempdir = None
        tempfile._candidate_tempdir_list = lambda: [{str(folder)!r}]
        try:
            tempfile.gettempdir()
        except FileNotFoundError:
            pass
        else:
            raise AssertionError("a temporary folder is usable")
        NT.tg_save_net(TinyNet(seed=7), {str(folder)!r}, "net")
        try:
            NT.tg_save_net(TinyNet(seed=7), {str(folder)!r}, "other")
        except PermissionError as e:
            assert e.filename == {str(folder / "other_tvl.pt")!r}, e.filename
        else:
            raise AssertionError("saved into a folder the user cannot write")
    """)
    assert_holds(fmt, target, TinyNet(seed=7))
    assert os.listdir(folder) == ["net_tvl.pt"]
    assert file_state(target)[:3] == (NOBODY, NOBODY, 0o644)


# --- items: no named pipe; errors -----------------------------------------------------------------

@pytest.mark.parametrize("denied", ["named pipes", "named pipes and symlinks"])
def test_where_no_named_pipe_can_be_made_a_full_disk_raises(fmt, tmp_path, private_tmp, denied):
    """Torch 1.x's writer then still writes through the relay (a symlink to an
    anonymous pipe, or a file object on it): a full disk is an OSError naming
    the target, the process lives, and the old file is whole. The same save
    with room lands."""
    needs_seccomp()
    refused = {"mknod": errno.EPERM, "mknodat": errno.EPERM}
    if denied == "named pipes and symlinks":
        refused.update(symlink=errno.EPERM, symlinkat=errno.EPERM)
    with mounted(tmp_path / "small", "tmpfs", 2) as mount:
        probe(fmt, f"""
            folder = {str(mount)!r}
            target = os.path.join(folder, "net_tvl.pt")
            NT.tg_save_net(network(1, 200), folder, "net")
            old = open(target, "rb").read()
            free = os.statvfs(folder).f_bavail * os.statvfs(folder).f_frsize
            with open(os.path.join(folder, "filler"), "wb") as f:
                f.write(bytes(free - len(old) // 2))
            try:
                NT.tg_save_net(network(2, 200), folder, "net")
            except OSError as e:
                assert e.errno == errno.ENOSPC and e.filename == target, (e, e.filename)
            else:
                raise AssertionError("a save that did not fit reported success")
            assert open(target, "rb").read() == old
            assert sorted(os.listdir(folder)) == ["filler", "net_tvl.pt"]
            os.remove(os.path.join(folder, "filler"))
            NT.tg_save_net(network(2, 200), folder, "net")
            assert which(target, {{2: network(2, 200)}}) == 2
            assert os.listdir(folder) == ["net_tvl.pt"] and os.listdir({str(private_tmp)!r}) == []
        """, env={"TMPDIR": str(private_tmp)}, wrap=lambda code: restricted_probe(refused, code))


def test_a_save_that_cannot_open_its_folder_reports_why(fmt, tmp_path, private_tmp, shim):
    """No descriptor to spare once a scratch folder is made: the save fails
    with EMFILE naming the target, and leaves nothing beside it or in the
    temporary folder (nor the old file changed)."""
    folder = tmp_path / "out"
    folder.mkdir()
    out = probe(fmt, f"""
        folder = {str(folder)!r}
        NT.tg_save_net(TinyNet(seed=1), folder, "net")
        for name in ("net", "new"):
            shim("shim_fail_fds", 1)
            try:
                NT.tg_save_net(TinyNet(seed=2), folder, name)
            except OSError as e:
                shim("shim_fail_fds", 0)
                print(errno.errorcode.get(e.errno), e.filename == os.path.join(folder, name + "_tvl.pt"))
            else:
                shim("shim_fail_fds", 0)
                print("saved")
        print(*os.listdir(folder), *os.listdir({str(private_tmp)!r}))
        assert which(os.path.join(folder, "net_tvl.pt"), {{1: TinyNet(seed=1)}}) == 1
    """, shim=shim, env={"TMPDIR": str(private_tmp)})
    assert out.split() == ["EMFILE", "True", "EMFILE", "True", "net_tvl.pt", "ok"]


def test_a_failed_save_closes_its_files_at_once(tmp_path):
    """A process started during a PyTorch-format save holds torch 1.x's pipe;
    the save fails (the network cannot be pickled): no file of the save stays
    open, the deleted half-written one included. (The relay drains the pipe
    until the writers let go of it, so that torch's own writer never meets a
    failed write.)"""
    folder = tmp_path / "out"
    folder.mkdir()
    out = probe("torch", f"""
{STARTS_A_PROCESS}
        net = TinyNet(seed=7)
        net.starter = StartsAProcess()
        net.unpicklable = lambda: None  # then the pickling fails
        try:
            NT.tg_save_net(net, {str(folder)!r}, "net")
        except Exception as e:
            assert "pickle" in str(e), e
        else:
            raise AssertionError("saved an unpicklable network")
        files = []
        for fd in os.listdir("/proc/self/fd"):
            try:  # the listing's own descriptor is gone by now
                if stat.S_ISREG(os.stat("/proc/self/fd/" + fd).st_mode):
                    files.append(os.readlink("/proc/self/fd/" + fd))
            except FileNotFoundError:
                pass
        print(*[f for f in files if f.startswith({str(folder)!r}) or "(deleted)" in f])
        print(bool(started) and started[0].poll() is None)
        for process in started:
            process.kill()
        assert os.listdir({str(folder)!r}) == []
    """)
    assert out.split() == ["True", "ok"], out


# --- item: paths close to the longest ------------------------------------------------------------

@pytest.mark.parametrize("short_by", [0, 5, 11])
def test_a_target_close_to_the_longest_path_saves(tools, fmt, tmp_path, short_by):
    """A target whose path is `short_by` bytes shorter than the longest a
    direct write takes: new, then over the existing file."""
    length = os.pathconf("/", "PC_PATH_MAX") - 1 - short_by
    rest = length - len(str(tmp_path))  # "/" + folders + "/" + name + "_tvl.pt"
    folder = tmp_path
    while rest > 300:
        folder /= "d" * 200
        rest -= 201
    if rest > 208:
        folder /= "d" * (rest - 109)
        rest = 108
    name = "n" * (rest - 8)
    folder.mkdir(parents=True)
    target = folder / (name + "_tvl.pt")
    assert len(str(target)) == length
    direct_save(fmt, TinyNet(seed=3), target)  # a direct write takes it
    os.remove(target)
    tools.tg_save_net(TinyNet(seed=4), str(folder), name)
    assert_holds(fmt, target, TinyNet(seed=4))
    tools.tg_save_net(TinyNet(seed=5), str(folder), name)
    assert_holds(fmt, target, TinyNet(seed=5))
    assert os.listdir(folder) == [target.name]
