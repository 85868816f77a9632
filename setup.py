"""Build of torvelgrad: five compiled extension modules made with PyTorch's
own extension tooling (setuptools + torch.utils.cpp_extension, ninja).

The extensions compile against the torch that is installed when they are
built, and only run with that torch: the build records its version in
torvelgrad/_build_info.py, which the package checks at import."""
import glob
import os

import torch
from setuptools import setup
from setuptools.command.build import build
from torch.utils.cpp_extension import BuildExtension, CppExtension

HERE = os.path.dirname(os.path.abspath(__file__))
CSRC = os.path.join("torvelgrad", "csrc")
HEADERS = sorted(glob.glob(os.path.join(CSRC, "**", "*.h"), recursive=True))
BUILD_INFO = "_build_info.py"


def torch_release():
    """(major, minor) of the installed torch."""
    major, minor = torch.__version__.split("+")[0].split(".")[:2]
    return int(major), int(minor)


# Current torch headers need C++20; torch 1.x's build with C++17 (our floor).
CXX_STANDARD = "-std=c++20" if torch_release() >= (2, 0) else "-std=c++17"
# -g0: no debug info (it doubles compile time and the libraries' size);
# hidden visibility keeps each module's copy of the shared inline layer its own.
CXX_FLAGS = ["-O2", "-g0", CXX_STANDARD, "-fvisibility=hidden", "-Wno-deprecated-declarations"]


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
    version="0.1.0",
    description="Cascade-Correlation training, compaction and network tools for torvelcore dendrites",
    packages=["torvelgrad"],
    ext_modules=[
        extension("tg_defaults", [os.path.join(CSRC, "tg_defaults.cpp")]),
        extension("tg_dendrites", sources_of("dendrites")),
        extension("tg_rebuild", sources_of("rebuild")),
        extension("tg_compact", sources_of("compact")),
        extension("tg_nettools", sources_of("nettools")),
    ],
    cmdclass={"build": BuildPerTorch, "build_ext": BuildWithRecord},
    python_requires=">=3.9",
    zip_safe=False,
)
