"""Build of torvelgrad: five compiled extension modules made with PyTorch's
own extension tooling (setuptools + torch.utils.cpp_extension, ninja).

The extensions compile against the torch that is installed when they are
built, and only run with that torch: the build records its version in
torvelgrad/_build_info.py, which the package checks at import. Build with
`python -m pip install --no-build-isolation .`, so that the build sees that
torch (an isolated build environment holds none)."""
import glob
import importlib.util
import os
import re
import sys

INSTALL = "python -m pip install --no-build-isolation ."
TOOLS = "python -m pip install 'setuptools>=64' wheel"


def stop(message):
    """Ends the build with one line that says what to run instead."""
    sys.exit(f"torvelgrad: {message}")


def release(version):
    """(major, minor) of a version text such as '2.15.0+cu132' or '66.1.1'."""
    match = re.match(r"(\d+)\.(\d+)", version)
    return (int(match.group(1)), int(match.group(2))) if match else (0, 0)


try:
    import torch
except ImportError as error:
    stop(f"cannot import torch ({error}); the build needs the torch the package will run with, which "
         f"pip's isolated build environment does not hold: with torch installed, run: {INSTALL}")

import setuptools  # noqa: E402

if release(setuptools.__version__) < (64, 0):
    stop(f"the build needs setuptools 64 or newer, this is {setuptools.__version__}; "
         f"run: {TOOLS}, then: {INSTALL}")


def wheel_command_available():
    """Setuptools carries bdist_wheel itself from 70.1 on; before, the package
    wheel supplies it."""
    return release(setuptools.__version__) >= (70, 1) or importlib.util.find_spec("wheel") is not None


# The commands through which pip's build (setuptools' build_meta) makes a
# wheel, an editable wheel or the metadata of one, all of which need bdist_wheel.
WHEEL_COMMANDS = {"bdist_wheel", "dist_info", "editable_wheel"}
if WHEEL_COMMANDS.intersection(sys.argv[1:]) and not wheel_command_available():
    stop(f"building a wheel with setuptools {setuptools.__version__} needs the package wheel; "
         f"run: {TOOLS}, then: {INSTALL}")

from setuptools import setup  # noqa: E402
from setuptools.command.build import build  # noqa: E402
from torch.utils.cpp_extension import BuildExtension, CppExtension  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CSRC = os.path.join("torvelgrad", "csrc")
HEADERS = sorted(glob.glob(os.path.join(CSRC, "**", "*.h"), recursive=True))
BUILD_INFO = "_build_info.py"


def package_version():
    """The version set in torvelgrad/__init__.py (`__version__`), read without
    importing the package."""
    with open(os.path.join(HERE, "torvelgrad", "__init__.py")) as f:
        return re.search(r'^__version__ = "([^"]+)"', f.read(), re.M).group(1)


def long_description():
    """README.md, which says what torvelgrad needs from torvelcore."""
    with open(os.path.join(HERE, "README.md")) as f:
        return f.read()


# What the package runs with, as tested: PyPI's torch 2.6 to 2.15 and Debian
# 12's torch, which calls itself 1.13.0a0 (a pre-release of 1.13, so a floor of
# 1.13 would reject it and send pip off to fetch another torch). Newer torch
# releases may change the C++ interface the extensions compile against. NumPy
# and safetensors are only called through Python: a floor at the tested
# release (Debian's NumPy 1.24, safetensors 0.8) and no ceiling. torvelcore,
# which the package needs as well, is not listed: no index that pip reaches
# here has it, so pip would refuse every install; the description says so.
INSTALL_REQUIRES = ["torch>=1.13.0a0,<2.16", "numpy>=1.24", "safetensors>=0.8"]


# Current torch headers need C++20; torch 1.x's build with C++17 (our floor).
CXX_STANDARD = "-std=c++20" if release(torch.__version__) >= (2, 0) else "-std=c++17"
# -g0: no debug info (it doubles compile time and the libraries' size);
# hidden visibility keeps each module's copy of the shared inline layer its own.
# A sanitizer build (CFLAGS holding -fsanitize, as scripts/sanitize.sh sets)
# is made at -O1, the level the sanitizers are meant for, which compiles in
# two thirds of -O2's time; these flags come after CFLAGS and would override it.
OPTIMIZE = "-O1" if "-fsanitize" in os.environ.get("CFLAGS", "") else "-O2"
CXX_FLAGS = [OPTIMIZE, "-g0", CXX_STANDARD, "-fvisibility=hidden", "-Wno-deprecated-declarations"]


def extension(name, sources):
    return CppExtension(
        name=f"torvelgrad.{name}",
        sources=sources,
        include_dirs=[os.path.join(HERE, CSRC)],
        depends=HEADERS,
        extra_compile_args=CXX_FLAGS,
    )


def sources_of(folder):
    return sorted(glob.glob(os.path.join(CSRC, folder, "*.cpp")))


class BuildPerTorch(build):
    """Keeps the build tree of each torch apart (build/torch-<version>), so
    that switching between torches never links or installs objects compiled
    against the other one. A build with other compiler flags names a tree of
    its own in TORVELGRAD_BUILD_DIR (scripts/sanitize.sh does)."""

    def initialize_options(self):
        super().initialize_options()
        self.build_base = os.environ.get("TORVELGRAD_BUILD_DIR") or os.path.join("build", f"torch-{torch.__version__}")


class BuildWithRecord(BuildExtension):
    """Builds the extensions, then records the torch they were built against
    beside them (in the build tree, or in the sources for --inplace)."""

    def run(self):
        super().run()
        package_dir = os.path.dirname(self.get_ext_fullpath("torvelgrad.tg_defaults"))
        os.makedirs(package_dir, exist_ok=True)
        with open(os.path.join(package_dir, BUILD_INFO), "w") as f:
            f.write("# Written by the build: the torch these extensions were compiled against.\n")
            f.write(f"TORCH_VERSION = {torch.__version__!r}\n")


setup(
    name="torvelgrad",
    version=package_version(),
    description="Cascade-Correlation training, compaction and network tools for torvelcore dendrites; "
                "an add-on to torvelcore, which must be installed on its own",
    long_description=long_description(),
    long_description_content_type="text/markdown",
    packages=["torvelgrad"],
    ext_modules=[
        extension("tg_defaults", [os.path.join(CSRC, "tg_defaults.cpp")]),
        extension("tg_dendrites", sources_of("dendrites")),
        extension("tg_rebuild", sources_of("rebuild")),
        extension("tg_compact", sources_of("compact")),
        extension("tg_nettools", sources_of("nettools")),
    ],
    cmdclass={"build": BuildPerTorch, "build_ext": BuildWithRecord},
    install_requires=INSTALL_REQUIRES,
    # Debian 12's Python, the one tested; the test commands run `python -P`.
    python_requires=">=3.11",
    zip_safe=False,
)
