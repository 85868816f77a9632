"""How a save meets the file it writes: the old file's mode, symlinks and hard
links at the target, long names, byte-identical archives, and failures
(a failing or interrupted writer, a full disk, a folder the user cannot
write) that leave the old file and nothing else."""
import copy
import errno
import os
import shutil
import stat
import sys
import textwrap

import pytest
import safetensors.torch
import torch

import torvelgrad.tg_nettools as NT
from nettools_support import FS_NOATIME_FL, FS_NODUMP_FL, Config, Steps, TinyNet, inode_flags, use_stand_ins
from probe_support import assert_probe

FORMATS = ["torch", "safetensors"]


@pytest.fixture(params=FORMATS)
def fmt(request):
    return request.param


@pytest.fixture
def tools(fmt, monkeypatch):
    """tg_nettools wired to the recording stand-ins in the format under test."""
    monkeypatch.delenv("RANK", raising=False)
    old = use_stand_ins(NT, Steps(), Config(using_safe_tensors=fmt == "safetensors"))
    yield NT
    for k, v in old.items():
        setattr(NT, k, v)


def read_back(fmt, path):
    """The stored parameters, by name."""
    if fmt == "safetensors":  # from the bytes: load_file takes no name that is not UTF-8
        with open(path, "rb") as f:
            return safetensors.torch.load(f.read())
    return torch.load(str(path), weights_only=False).state_dict()


def assert_holds(fmt, path, net):
    stored = read_back(fmt, path)
    assert set(stored) == set(net.state_dict())
    assert all(torch.equal(stored[k], v) for k, v in net.state_dict().items())


def direct_save(fmt, net, path):
    """What a direct torch.save / save_file of the same stored network writes,
    made by the same steps the stand-ins take."""
    stored = copy.deepcopy(net)
    stored.compacted = True
    stored = copy.deepcopy(stored)
    stored.rebuilt = True
    del stored.tracker_string
    for p in stored.parameters():
        p.data = p.data.contiguous()
    if fmt == "safetensors":
        safetensors.torch.save_file(stored.state_dict(), str(path))
    else:
        torch.save(stored, str(path))


# --- the file that is replaced -------------------------------------------------------

@pytest.mark.parametrize("mode", [0o600, 0o640, 0o755])
def test_save_over_a_file_keeps_its_mode(tools, fmt, tmp_path, mode):
    target = tmp_path / "net_tvl.pt"
    target.write_bytes(b"old")
    target.chmod(mode)
    tools.tg_save_net(TinyNet(seed=1), str(tmp_path), "net")
    assert stat.S_IMODE(target.stat().st_mode) == mode
    assert_holds(fmt, target, TinyNet(seed=1))
    assert os.listdir(tmp_path) == ["net_tvl.pt"]


def test_new_file_gets_the_mode_of_a_direct_save(tools, fmt, tmp_path):
    old_umask = os.umask(0o027)
    try:
        tools.tg_save_net(TinyNet(), str(tmp_path), "net")
        direct_save(fmt, TinyNet(), tmp_path / "direct")
    finally:
        os.umask(old_umask)
    ours, direct = [stat.S_IMODE((tmp_path / n).stat().st_mode) for n in ("net_tvl.pt", "direct")]
    assert ours == direct
    assert fmt != "torch" or ours == 0o640  # safetensors makes its files private itself


@pytest.mark.parametrize("link", ["real_tvl.pt", "sub/real_tvl.pt", "../elsewhere/real_tvl.pt",
                                  "chain_tvl.pt"])
def test_save_writes_through_a_symlink_at_the_target(tools, fmt, tmp_path, link):
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    (out / "sub").mkdir(parents=True)
    elsewhere.mkdir()
    real = (out / link).resolve() if link != "chain_tvl.pt" else out / "real_tvl.pt"
    real.write_bytes(b"old")
    real.chmod(0o600)
    if link == "chain_tvl.pt":
        os.symlink("real_tvl.pt", out / "chain_tvl.pt")
    os.symlink(link, out / "net_tvl.pt")
    folders_before = {f: sorted(os.listdir(f)) for f in (out, out / "sub", elsewhere)}

    tools.tg_save_net(TinyNet(seed=2), str(out), "net")
    assert os.readlink(out / "net_tvl.pt") == link
    assert_holds(fmt, real, TinyNet(seed=2))
    assert stat.S_IMODE(real.stat().st_mode) == 0o600
    assert {f: sorted(os.listdir(f)) for f in folders_before} == folders_before


def test_dangling_symlink_gets_the_file_it_names(tools, fmt, tmp_path):
    os.symlink("later_tvl.pt", tmp_path / "net_tvl.pt")
    tools.tg_save_net(TinyNet(), str(tmp_path), "net")
    assert os.path.islink(tmp_path / "net_tvl.pt")
    assert_holds(fmt, tmp_path / "later_tvl.pt", TinyNet())
    assert sorted(os.listdir(tmp_path)) == ["later_tvl.pt", "net_tvl.pt"]


def test_every_hard_link_sees_the_new_content(tools, fmt, tmp_path):
    target = tmp_path / "net_tvl.pt"
    target.write_bytes(b"old")
    os.link(target, tmp_path / "backup")
    inode = target.stat().st_ino
    tools.tg_save_net(TinyNet(seed=3), str(tmp_path), "net")
    assert target.stat().st_ino == inode and target.stat().st_nlink == 2
    assert (tmp_path / "backup").read_bytes() == target.read_bytes()
    assert_holds(fmt, target, TinyNet(seed=3))
    assert sorted(os.listdir(tmp_path)) == ["backup", "net_tvl.pt"]


def test_a_symlink_loop_at_the_target_raises_and_stays(tools, fmt, tmp_path):
    os.symlink("net_tvl.pt", tmp_path / "loop")
    os.symlink("loop", tmp_path / "net_tvl.pt")
    with pytest.raises(OSError):
        tools.tg_save_net(TinyNet(), str(tmp_path), "net")
    assert sorted(os.listdir(tmp_path)) == ["loop", "net_tvl.pt"]
    assert os.readlink(tmp_path / "net_tvl.pt") == "loop"


# --- names and bytes -----------------------------------------------------------------

@pytest.mark.parametrize("length", [228, 248])  # 248 + "_tvl.pt": the longest a file name can be
def test_long_names_that_a_direct_save_takes(tools, fmt, tmp_path, length):
    name = "n" * length
    direct_save(fmt, TinyNet(), tmp_path / (name + "_tvl.pt"))
    os.remove(tmp_path / (name + "_tvl.pt"))
    tools.tg_save_net(TinyNet(seed=4), str(tmp_path), name)
    assert_holds(fmt, tmp_path / (name + "_tvl.pt"), TinyNet(seed=4))
    tools.tg_save_net(TinyNet(seed=5), str(tmp_path), name)  # over the existing file
    assert_holds(fmt, tmp_path / (name + "_tvl.pt"), TinyNet(seed=5))
    assert os.listdir(tmp_path) == [name + "_tvl.pt"]


@pytest.mark.parametrize("name", ["net", "ünï"])
def test_save_writes_the_bytes_of_a_direct_save(tools, fmt, tmp_path, name):
    for folder in ("a", "b", "direct"):
        (tmp_path / folder).mkdir()
    (tmp_path / "b" / (name + "_tvl.pt")).write_bytes(b"old")
    tools.tg_save_net(TinyNet(seed=6), str(tmp_path / "a"), name)
    tools.tg_save_net(TinyNet(seed=6), str(tmp_path / "b"), name)
    direct_save(fmt, TinyNet(seed=6), tmp_path / "direct" / (name + "_tvl.pt"))
    contents = {(tmp_path / f / (name + "_tvl.pt")).read_bytes() for f in ("a", "b", "direct")}
    assert len(contents) == 1


def test_two_saves_of_a_wrapped_network_are_identical(tmp_path, monkeypatch, fmt):
    import numpy as np
    import torvelcore.globals_torvelcore as GTL
    from nettools_support import wrapped_model

    monkeypatch.delenv("RANK", raising=False)
    monkeypatch.setattr(GTL.cfg, "using_safe_tensors", fmt == "safetensors")
    for folder in ("a", "b"):
        net = wrapped_model(seed=8)
        np.random.seed(8)  # the compaction fills unused skip weights from NumPy's generator
        NT.tg_save_net(net, str(tmp_path / folder), "net")
    first, second = [(tmp_path / f / "net_tvl.pt").read_bytes() for f in ("a", "b")]
    assert first == second
    if fmt == "torch":
        assert first[30:42] == b"net_tvl/data"  # the archive's top folder is the file's stem


# --- failures ------------------------------------------------------------------------

class WriterFails(Exception):
    pass


def failing_writer(fmt, monkeypatch, error):
    """Makes the format's writer put half a file at its path, then raise."""
    def write(obj, path, *args, **kwargs):
        with open(path, "wb") as f:
            f.write(b"partial")
        raise error

    if fmt == "safetensors":
        monkeypatch.setattr(NT, "save_file", write)
    else:
        fake = type(sys)("fake_torch")
        fake.save = write
        monkeypatch.setattr(NT, "torch", fake)


@pytest.mark.parametrize("error", [WriterFails("disk trouble"), KeyboardInterrupt()])
def test_failed_save_leaves_the_old_file_and_nothing_else(tools, fmt, tmp_path, monkeypatch,
                                                          error):
    target = tmp_path / "net_tvl.pt"
    target.write_bytes(b"old")
    target.chmod(0o640)
    inode_flags(target, add=FS_NODUMP_FL | FS_NOATIME_FL)
    before = file_state(target)
    failing_writer(fmt, monkeypatch, error)
    with pytest.raises(type(error)) as raised:
        tools.tg_save_net(TinyNet(), str(tmp_path), "net")
    assert raised.value is error
    assert target.read_bytes() == b"old" and file_state(target) == before
    assert os.listdir(tmp_path) == ["net_tvl.pt"]


def test_a_network_that_cannot_be_pickled_leaves_the_old_file(tmp_path, monkeypatch):
    """The real PyTorch writer fails after it has opened its archive."""
    monkeypatch.delenv("RANK", raising=False)
    old = use_stand_ins(NT, Steps(), Config(using_safe_tensors=False))
    try:
        NT.tg_save_net(TinyNet(seed=1), str(tmp_path), "net")
        before = (tmp_path / "net_tvl.pt").read_bytes()
        net = TinyNet(seed=2)
        net.second.hook = lambda: None  # a local function cannot be pickled
        with pytest.raises(Exception, match="pickle"):
            NT.tg_save_net(net, str(tmp_path), "net")
    finally:
        for k, v in old.items():
            setattr(NT, k, v)
    assert (tmp_path / "net_tvl.pt").read_bytes() == before
    assert os.listdir(tmp_path) == ["net_tvl.pt"]


def test_clean_up_after_a_failed_save_cannot_be_interrupted(tools, fmt, tmp_path, monkeypatch):
    """An interrupt raised by the host's removal functions (a hook, a
    replacement) cannot stop the clean-up: it never runs through them."""
    target = tmp_path / "net_tvl.pt"
    target.write_bytes(b"old")
    error = WriterFails("disk trouble")
    failing_writer(fmt, monkeypatch, error)

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    for module, name in [(os, "remove"), (os, "unlink"), (os, "rmdir"), (shutil, "rmtree")]:
        monkeypatch.setattr(module, name, interrupted)
    with pytest.raises(BaseException) as raised:
        tools.tg_save_net(TinyNet(), str(tmp_path), "net")
    monkeypatch.undo()
    assert raised.value is error or raised.value.__context__ is error
    assert target.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["net_tvl.pt"]


HOST_CALLS = [(os, "stat"), (os, "mkdir"), (os, "open"), (os, "mkfifo"), (os, "chmod"),
              (os, "replace"), (os.path, "basename"), (os.path, "dirname"), (os.path, "islink"),
              (os.path, "realpath"), (shutil, "copyfile")]


@pytest.mark.parametrize("module, name", HOST_CALLS, ids=[n for _, n in HOST_CALLS])
@pytest.mark.parametrize("linked", [False, True])
def test_an_interrupt_after_any_host_call_leaves_one_whole_file(tools, fmt, tmp_path, monkeypatch,
                                                                  module, name, linked):
    """Ctrl-C lands right after one of the host's file functions returns:
    the target holds the old or the new network and nothing else is left."""
    out = tmp_path / "out"
    out.mkdir()
    tools.tg_save_net(TinyNet(seed=1), str(out), "net")
    if linked:  # through a symlink to a file with a second hard link: filled in place
        os.rename(out / "net_tvl.pt", out / "real")
        os.link(out / "real", tmp_path / "second")
        os.symlink("real", out / "net_tvl.pt")
    original = getattr(module, name)

    def then_interrupt(*args, **kwargs):
        original(*args, **kwargs)
        raise KeyboardInterrupt

    monkeypatch.setattr(module, name, then_interrupt)
    try:
        tools.tg_save_net(TinyNet(seed=2), str(out), "net")
    except KeyboardInterrupt:
        pass
    monkeypatch.undo()
    assert sorted(os.listdir(out)) == (["net_tvl.pt", "real"] if linked else ["net_tvl.pt"])
    stored = read_back(fmt, out / "net_tvl.pt")
    assert any(all(torch.equal(stored[k], v) for k, v in TinyNet(seed=s).state_dict().items())
               for s in (1, 2))


def test_a_folder_the_user_cannot_write_gets_the_file_written_in_place(tmp_path):
    """Run as an unprivileged user (root writes everywhere)."""
    import tempfile

    base = tempfile.mkdtemp()
    try:
        os.chmod(base, 0o777)
        done = assert_probe(f"""
            import os, stat, torch, safetensors.torch
            import torvelgrad.tg_nettools as NT
            from nettools_support import Config, Steps, TinyNet, use_stand_ins
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            base = {base!r}
            for fmt in ("torch", "safetensors"):
                use_stand_ins(NT, Steps(), Config(using_safe_tensors=fmt == "safetensors"))
                folder = os.path.join(base, fmt)
                os.mkdir(folder)
                target = os.path.join(folder, "net_tvl.pt")
                with open(target, "wb") as f:
                    f.write(b"old")
                os.chmod(target, 0o640)
                os.chmod(folder, 0o555)
                if os.access(folder, os.W_OK):
                    print("permissions unchecked")
                    break
                NT.tg_save_net(TinyNet(seed=9), folder, "net")
                assert os.listdir(folder) == ["net_tvl.pt"]
                assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
                if fmt == "torch":
                    stored = torch.load(target, weights_only=False).state_dict()
                else:
                    stored = safetensors.torch.load_file(target)
                assert all(torch.equal(stored[k], v) for k, v in TinyNet(seed=9).state_dict().items())
                # a new file where the folder forbids it: the direct save's error
                try:
                    NT.tg_save_net(TinyNet(), folder, "other")
                except (PermissionError, RuntimeError, safetensors.SafetensorError):
                    pass
                else:
                    raise AssertionError("saved into a folder the user cannot write")
                assert os.listdir(folder) == ["net_tvl.pt"]
            else:
                print("in place")
        """)
        if done.stdout.split() != ["in", "place"]:
            pytest.skip("this user's permissions are not checked")
    finally:
        for root, dirs, _ in os.walk(base):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(base)


# A save into a file system that fills up part way. The probe runs in its own
# process, so that a writer that ends the process counts as a failed case.
FULL_DISK_PROBE = """
    import errno, os, resource, signal, subprocess, sys
    import safetensors, torch
    import torvelgrad.tg_nettools as NT
    from nettools_support import Config, Steps, use_stand_ins
    from torch import nn

    way, fmt, leave = sys.argv[1], sys.argv[2], int(sys.argv[3])
    use_stand_ins(NT, Steps(), Config(using_safe_tensors=fmt == "safetensors"))

    def network(seed):
        torch.manual_seed(seed)
        net = nn.Sequential(nn.Linear(200, 200), nn.Linear(200, 200))
        net.tracker_string = "t"
        return net

    folder = sys.argv[4]
    NT.tg_save_net(network(1), folder, "net")
    old = open(folder + "/net_tvl.pt", "rb").read()
    NT.tg_save_net(network(2), folder + "/measure", "net")  # the same name: the same size
    size = os.path.getsize(folder + "/measure/net_tvl.pt")
    os.remove(folder + "/measure/net_tvl.pt")
    os.rmdir(folder + "/measure")
    if way == "tmpfs":
        free = os.statvfs(folder).f_bavail * os.statvfs(folder).f_frsize
        with open(folder + "/filler", "wb") as f:
            f.write(bytes(free - (size - leave)))
    else:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size - leave, resource.RLIM_INFINITY))
    target = folder + "/net_tvl.pt"
    try:
        NT.tg_save_net(network(2), folder, "net")
    except OSError as e:
        # ENOSPC naming the target, or EFBIG past the file-size limit; raised
        # from the writer's own error where the writer wrote the file itself
        # (torch 1.x's goes through a relay that reports the error).
        print("raised", type(e).__name__, e, repr(e.__cause__), file=sys.stderr)
        assert e.errno == (errno.ENOSPC if way == "tmpfs" else errno.EFBIG), e
        assert e.filename == target, e.filename
        relayed = fmt == "torch" and torch.__version__.startswith("1.")
        assert relayed or isinstance(e.__cause__, (RuntimeError, safetensors.SafetensorError)), repr(e.__cause__)
    else:
        raise AssertionError("a save that did not fit reported success")
    assert open(folder + "/net_tvl.pt", "rb").read() == old
    assert sorted(os.listdir(folder)) == sorted(["net_tvl.pt"] + (["filler"] if way == "tmpfs" else []))
    import gc
    gc.collect()
    print("alive")
"""


def run_full_disk_probe(way, fmt, leave, folder):
    assert_probe(FULL_DISK_PROBE.replace("sys.argv[1], sys.argv[2], int(sys.argv[3])",
                                         f"{way!r}, {fmt!r}, {leave}")
                 .replace("sys.argv[4]", repr(str(folder))), expect_stdout="alive")


# 1 and 100 bytes short fail in the writer's last flush, 20,000 in the
# middle of the data, 200,000 before the first tensor.
@pytest.mark.parametrize("short", [1, 100, 20_000, 200_000])
def test_a_write_that_fails_part_way(fmt, tmp_path, short):
    run_full_disk_probe("fsize", fmt, short, tmp_path)


@pytest.mark.parametrize("short", [4096, 100_000])
def test_a_full_file_system(fmt, tmp_path, short):
    import subprocess

    mount = tmp_path / "small"
    mount.mkdir()
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs",
                                            str(mount)], capture_output=True).returncode != 0:
        pytest.skip("cannot mount a small file system here")
    try:
        run_full_disk_probe("tmpfs", fmt, short, mount)
    finally:
        subprocess.run(["umount", str(mount)], check=True)


# --- how a save lands: as a direct write would ---------------------------------------
#
# Each case lays out a target in a folder of its own (as root), then saves over
# it in a fresh process, as root or as the unprivileged user `nobody`, in both
# formats. Afterwards the target's owner, group, mode and extended attributes
# (the ACL among them) are those it had, and its folder holds what it held: a
# refused save leaves the old content, a save that lands leaves the new.

NOBODY = 65534


def acl_bytes(entries):
    """The value of system.posix_acl_access for (tag, permissions) entries."""
    import struct

    tags = {"user_obj": 1, "group_obj": 4, "mask": 0x10, "other": 0x20}
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tags[t], p, 0xFFFFFFFF)
                                          for t, p in entries)


def file_state(path):
    """Owner, group, mode, extended attributes and inode flags of the file at
    path."""
    st = os.stat(path)
    try:
        attrs = {n: os.getxattr(path, n) for n in os.listxattr(path)}
    except OSError:
        attrs = {}
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), attrs, inode_flags(path)


def as_user_probe(user, folder, fmt, name="net"):
    """Code for a process that saves TinyNet(seed=7) into folder as user and
    prints "saved", or the error's type and file name."""
    return f"""
        import os
        import torvelgrad.tg_nettools as NT
        from nettools_support import Config, Steps, TinyNet, use_stand_ins
        use_stand_ins(NT, Steps(), Config(using_safe_tensors={fmt == 'safetensors'}))
        if {user!r} == "nobody":
            os.setgid({NOBODY})
            os.setuid({NOBODY})
        try:
            NT.tg_save_net(TinyNet(seed=7), {str(folder)!r}, {name!r})
        except OSError as e:
            print(type(e).__name__, e.filename)
        else:
            print("saved")
    """


def plain_target(folder, mode=0o640, owner=(0, 0)):
    target = folder / "net_tvl.pt"
    target.write_bytes(b"old")
    os.chown(target, *owner)
    target.chmod(mode)
    return target


def read_only_own(folder):
    os.chown(folder, NOBODY, NOBODY)
    return plain_target(folder, 0o444, (NOBODY, NOBODY))


def roots_file_in_users_folder(folder):
    os.chown(folder, NOBODY, NOBODY)
    return plain_target(folder, 0o644)


def users_file(folder):
    return plain_target(folder, 0o640, (NOBODY, NOBODY))


def others_file_in_sticky_folder(folder):
    folder.chmod(0o1777)
    return plain_target(folder, 0o666)


def with_acl_and_attributes(folder):
    target = plain_target(folder, 0o640)
    try:
        os.setxattr(target, "user.origin", b"kept")
        os.setxattr(target, "system.posix_acl_access",
                    acl_bytes([("user_obj", 6), ("group_obj", 4), ("mask", 6), ("other", 0)]))
    except OSError as e:
        pytest.skip(f"this file system takes no extended attributes or ACLs ({e})")
    assert stat.S_IMODE(target.stat().st_mode) == 0o660  # the mask shows as the group bits
    return target


# name: (set-up, user, the result a direct write gives)
LANDING = {
    "read-only file": (read_only_own, "nobody", "PermissionError"),
    "root's file in the user's folder": (roots_file_in_users_folder, "nobody", "PermissionError"),
    "root saves over a user's file": (users_file, "root", "saved"),
    "another user's file in a sticky folder": (others_file_in_sticky_folder, "nobody", "saved"),
    "ACL and attributes": (with_acl_and_attributes, "root", "saved"),
}


@pytest.fixture
def open_tmp():
    """A temporary folder that every user can reach (pytest's own is root's only)."""
    import pathlib
    import tempfile

    base = pathlib.Path(tempfile.mkdtemp())
    base.chmod(0o755)
    yield base
    shutil.rmtree(base)


@pytest.mark.parametrize("case", LANDING)
def test_a_save_lands_as_a_direct_write(open_tmp, fmt, case):
    set_up, user, expected = LANDING[case]
    if os.geteuid() != 0:
        pytest.skip("lays out files of several users: needs root")
    folder = open_tmp / "out"
    folder.mkdir()
    target = set_up(folder)
    before, listing = file_state(target), sorted(os.listdir(folder))
    done = assert_probe(as_user_probe(user, folder, fmt))
    result = done.stdout.split()
    assert result == (["saved"] if expected == "saved" else [expected, str(target)]), done.stderr
    assert file_state(target) == before
    assert sorted(os.listdir(folder)) == listing
    if expected == "saved":
        assert_holds(fmt, target, TinyNet(seed=7))
    else:
        assert target.read_bytes() == b"old"


def test_a_bind_mounted_file_is_written_in_place(tmp_path, fmt):
    """A file mounted over another (a container's -v host.pt:/app/net_tvl.pt)
    cannot be renamed over (EBUSY); a direct write fills it."""
    import subprocess

    host, app = tmp_path / "host.pt", tmp_path / "app"
    host.write_bytes(b"old")
    app.mkdir()
    (app / "net_tvl.pt").write_bytes(b"")
    if os.geteuid() != 0 or subprocess.run(["mount", "--bind", str(host), str(app / "net_tvl.pt")],
                                           capture_output=True).returncode != 0:
        pytest.skip("cannot bind-mount a file here")
    try:
        done = assert_probe(as_user_probe("root", app, fmt))
        assert done.stdout.split() == ["saved"], done.stderr
        assert_holds(fmt, host, TinyNet(seed=7))
        assert os.listdir(app) == ["net_tvl.pt"]
    finally:
        subprocess.run(["umount", str(app / "net_tvl.pt")], check=True)


@pytest.mark.parametrize("through_symlink", [False, True])
def test_a_named_pipe_at_the_target_gets_the_archive_streamed_in(tools, fmt, tmp_path,
                                                                 through_symlink):
    import io
    import threading

    pipe = tmp_path / ("pipe" if through_symlink else "net_tvl.pt")
    os.mkfifo(pipe)
    if through_symlink:
        os.symlink("pipe", tmp_path / "net_tvl.pt")
    received = []
    reader = threading.Thread(target=lambda: received.append(open(pipe, "rb").read()), daemon=True)
    reader.start()
    tools.tg_save_net(TinyNet(seed=3), str(tmp_path), "net")
    reader.join(60)
    (tmp_path / "direct").mkdir()
    direct_save(fmt, TinyNet(seed=3), tmp_path / "direct" / "net_tvl.pt")
    assert received == [(tmp_path / "direct" / "net_tvl.pt").read_bytes()]
    assert stat.S_ISFIFO(os.stat(pipe).st_mode)
    assert sorted(os.listdir(tmp_path)) == sorted(["direct", "net_tvl.pt"] + (["pipe"] if through_symlink else []))


def restricted_probe(denied, body):
    """Code that makes the system calls `denied` ({name: errno}) fail with
    that errno in its process (a seccomp filter), then runs body."""
    return textwrap.dedent(f"""
        import ctypes, errno, struct
        NUMBERS = {{"fsync": 74, "mkdir": 83, "symlink": 88, "mknod": 133, "mkdirat": 258, "mknodat": 259,
                   "symlinkat": 266}}  # x86_64
        denied = {denied!r}
        code = [(0x20, 0, 0, 4), (0x15, 1, 0, 0xC000003E), (0x06, 0, 0, 0x7FFF0000), (0x20, 0, 0, 0)]
        for name, number in denied.items():
            code += [(0x15, 0, 1, NUMBERS[name]), (0x06, 0, 0, 0x00050000 | number)]
        code.append((0x06, 0, 0, 0x7FFF0000))
        program = b"".join(struct.pack("<HBBI", *op) for op in code)
        buffer = ctypes.create_string_buffer(program)
        fprog = struct.pack("<HxxxxxxQ", len(code), ctypes.addressof(buffer))
        libc = ctypes.CDLL(None, use_errno=True)
        assert libc.prctl(38, 1, 0, 0, 0) == 0
        assert libc.prctl(22, 2, ctypes.c_char_p(fprog), 0, 0) == 0, ctypes.get_errno()
    """) + textwrap.dedent(body)


def needs_seccomp():
    import platform

    if platform.machine() != "x86_64":
        pytest.skip("the system-call filter is written for x86_64")


@pytest.mark.parametrize("where", ["nowhere", "not beside the target"])
def test_where_no_named_pipe_can_be_made(fmt, tmp_path, where):
    """Where mkfifo is refused (SMB, sshfs, FAT...), the save still works and
    writes a direct save's bytes. Nowhere: the system call is refused
    throughout the process. Not beside the target: the target's path is so
    long that a pipe two folders below it would pass the longest path."""
    (tmp_path / "direct").mkdir()
    direct_save(fmt, TinyNet(seed=7), tmp_path / "direct" / "net_tvl.pt")
    folder = tmp_path / "out"
    if where == "nowhere":
        needs_seccomp()
        denied = {"mknod": errno.EPERM, "mknodat": errno.EPERM}
    else:
        denied = {}
        room = os.pathconf("/", "PC_PATH_MAX") - 1 - len(str(folder / "net_tvl.pt")) - 20
        for _ in range(room // 200):
            folder /= "d" * 199
        folder /= "d" * (room % 200)
    folder.mkdir(parents=True)
    target = plain_target(folder)
    probe = as_user_probe("root", folder, fmt)
    done = assert_probe(restricted_probe(denied, probe) if denied else probe)
    assert done.stdout.split() == ["saved"], done.stderr
    assert target.read_bytes() == (tmp_path / "direct" / "net_tvl.pt").read_bytes()
    assert os.listdir(folder) == ["net_tvl.pt"]


def test_the_new_file_reaches_the_disk_before_it_replaces_the_old(fmt, tmp_path):
    """fsync fails (as on a failing disk): the save fails naming the target, and
    the old file stays: the data were synced before the rename."""
    needs_seccomp()
    target = plain_target(tmp_path)
    done = assert_probe(restricted_probe({"fsync": errno.EIO}, as_user_probe("root", tmp_path, fmt)))
    assert done.stdout.split() == ["OSError", str(target)], done.stderr
    assert target.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["net_tvl.pt"]


# Probe code (indented for an f-string probe): an object whose pickling by
# torch.save (protocol 2, which a deep copy does not use) starts a process
# that inherits every descriptor without close-on-exec, torch's pipe among
# them.
STARTS_A_PROCESS = """
        started = []

        class StartsAProcess:
            def __reduce_ex__(self, protocol):
                if protocol == 2 and not started:
                    started.append(subprocess.Popen(["sleep", "60"], close_fds=False))
                return (StartsAProcess, ()) if protocol != 2 else (dict, ())
"""


def test_a_process_that_inherited_the_pipe_does_not_hold_the_save(fmt, tmp_path):
    """A process started while torch writes (by another thread, a forked
    worker) inherits every descriptor without close-on-exec; the save ends
    with the data written, not with that process."""
    done = assert_probe(f"""
        import subprocess, sys, torch
        import torvelgrad.tg_nettools as NT
        from nettools_support import Config, Steps, TinyNet, use_stand_ins
        use_stand_ins(NT, Steps(), Config(using_safe_tensors={fmt == 'safetensors'}))
{STARTS_A_PROCESS}
        net = TinyNet(seed=7)
        net.starter = StartsAProcess()
        NT.tg_save_net(net, {str(tmp_path)!r}, "net")
        print("still running" if not started or started[0].poll() is None else "ended")
        if started:
            started[0].kill()
    """, timeout=50)
    assert done.stdout.split() == ["still", "running"]
    assert_holds(fmt, tmp_path / "net_tvl.pt", TinyNet(seed=7))
    assert os.listdir(tmp_path) == ["net_tvl.pt"]


def test_kill_9_during_saves_leaves_at_most_the_last_scratch_folder(fmt, tmp_path):
    import random
    import signal
    import subprocess
    import time

    from probe_support import run_probe  # noqa: F401  (the environment below is its)
    from probe_support import STANDIN, TESTS

    code = textwrap.dedent(f"""
        import sys, torch
        from torch import nn
        import torvelgrad.tg_nettools as NT
        from nettools_support import Config, Steps, use_stand_ins
        use_stand_ins(NT, Steps(), Config(using_safe_tensors={fmt == 'safetensors'}))
        torch.manual_seed(0)
        net = nn.Sequential(*[nn.Linear(512, 512) for _ in range(8)])
        net.tracker_string = "t"
        print("ready", flush=True)
        while True:
            NT.tg_save_net(net, {str(tmp_path)!r}, "net")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([STANDIN, TESTS]))
    random.seed(1)
    for _ in range(12):
        saver = subprocess.Popen([sys.executable, "-P", "-c", code], env=env, cwd="/",
                                 stdout=subprocess.PIPE, text=True)
        assert saver.stdout.readline().strip() == "ready"
        time.sleep(random.uniform(0.05, 0.4))
        saver.send_signal(signal.SIGKILL)
        saver.wait()
        saver.stdout.close()
    left = [n for n in os.listdir(tmp_path) if n != "net_tvl.pt"]
    assert len(left) <= 1 and all(n.startswith(".tg") for n in left), left
    assert "net_tvl.pt" in os.listdir(tmp_path)
    read_back(fmt, tmp_path / "net_tvl.pt")  # a whole file


@pytest.mark.parametrize("case", ["read-only file system", "symlink into a missing folder",
                                  "no inodes left"])
def test_errors_name_the_target(fmt, tmp_path, case):
    import subprocess

    mount = tmp_path / "mnt"
    mount.mkdir()
    options = {"read-only file system": "ro,size=2m", "no inodes left": "size=2m,nr_inodes=1"}
    if case in options:
        if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", options[case], "tmpfs",
                                                str(mount)], capture_output=True).returncode != 0:
            pytest.skip("cannot mount a small file system here")
        folder = mount
    else:
        folder = tmp_path / "out"
        folder.mkdir()
        os.symlink(str(tmp_path / "nodir" / "real_tvl.pt"), folder / "net_tvl.pt")
    try:
        done = assert_probe(as_user_probe("root", folder, fmt))
        error = {"read-only file system": "OSError", "symlink into a missing folder": "FileNotFoundError",
                 "no inodes left": "OSError"}[case]
        assert done.stdout.split() == [error, str(folder / "net_tvl.pt")], done.stdout + done.stderr
        assert not (tmp_path / "nodir").exists()
        assert os.listdir(folder) == (["net_tvl.pt"] if case == "symlink into a missing folder" else [])
    finally:
        if case in options:
            subprocess.run(["umount", str(mount)], check=True)


def test_a_name_holding_an_undecodable_byte_is_saved_or_refused_and_the_process_lives(fmt, tmp_path):
    """os.listdir hands such names out (b"\\xff" as "\\udcff"); torch 1.x
    cannot take them."""
    done = assert_probe(f"""
        import os
        import torvelgrad.tg_nettools as NT
        from nettools_support import Config, Steps, TinyNet, use_stand_ins
        use_stand_ins(NT, Steps(), Config(using_safe_tensors={fmt == 'safetensors'}))
        name = os.fsdecode(b"n\\xff")
        try:
            NT.tg_save_net(TinyNet(seed=7), {str(tmp_path)!r}, name)
        except ValueError as e:  # torch 1.x
            print("refused", repr({str(tmp_path)!r} + "/" + name + "_tvl.pt") in str(e))
        except Exception as e:  # safetensors' own error
            print("refused", type(e).__name__ == "SafetensorError" and "/.tg" not in str(e))
        else:
            print("saved")
        import gc
        gc.collect()
        print("alive")
    """)
    outcome = done.stdout.split()
    assert outcome[-1] == "alive"
    if outcome[0] == "saved":
        assert os.listdir(tmp_path) == [os.fsdecode(b"n\xff_tvl.pt")]
        assert_holds(fmt, tmp_path / os.fsdecode(b"n\xff_tvl.pt"), TinyNet(seed=7))
    else:
        assert outcome[:2] == ["refused", "True"]
        assert fmt == "safetensors" or torch.__version__.startswith("1.")
        assert os.listdir(tmp_path) == []
