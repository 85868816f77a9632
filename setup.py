"""Build of torvelgrad: five compiled extension modules made with PyTorch's
own extension tooling (setuptools + torch.utils.cpp_extension, ninja)."""
import glob
import os

from setuptools import setup
from torch.utils.cpp_extension import BuildExtension, CppExtension

HERE = os.path.dirname(os.path.abspath(__file__))
CSRC = os.path.join("torvelgrad", "csrc")
HEADERS = sorted(glob.glob(os.path.join(CSRC, "**", "*.h"), recursive=True))

# -g0: no debug info (it doubles compile time and the libraries' size);
# hidden visibility keeps each module's copy of the shared inline layer its own.
CXX_FLAGS = ["-O2", "-g0", "-std=c++17", "-fvisibility=hidden", "-Wno-deprecated-declarations"]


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
    cmdclass={"build_ext": BuildExtension},
    python_requires=">=3.9",
    zip_safe=False,
)
