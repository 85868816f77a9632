"""The compaction self-test run without its input names the command that
makes it."""
import os
import subprocess
import sys

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


def test_selftest_without_its_saved_system_names_the_command_that_makes_it(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(EXAMPLES), "standin"))
    done = subprocess.run([sys.executable, "-P", os.path.join(EXAMPLES, "compact_selftest.py")],
                          cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr == (f"compact_selftest: no saved system 'system/sigmoid_linear.pt' in {tmp_path}; "
                           f"make one there with: {sys.executable} -P "
                           f"{os.path.join(EXAMPLES, 'make_selftest_system.py')}\n")
