"""Started with every interpreter of the sanitizer environment (.venv-sanitize,
through a .pth file that scripts/sanitize.sh writes): sends the reports of
UndefinedBehaviorSanitizer to the log_path of UBSAN_OPTIONS.

With AddressSanitizer preloaded first, UBSan's runtime hands its log_path to
ASan's copy of the setter (both runtimes export it, and ASan's comes first in
symbol lookup), so its own reports would go to standard error, where a test
runner that captures it loses them when the process ends. Calling the setter
of the UBSan runtime itself, looked up in that library, keeps them."""
import ctypes
import os


def _log_path():
    for option in os.environ.get("UBSAN_OPTIONS", "").split(":"):
        name, _, value = option.partition("=")
        if name == "log_path" and value:
            return value
    return None


_path = _log_path()
if _path is not None:
    for _lib in os.environ.get("LD_PRELOAD", "").split():
        if os.path.basename(_lib).startswith("libubsan"):
            ctypes.CDLL(_lib).__sanitizer_set_report_path(_path.encode())
