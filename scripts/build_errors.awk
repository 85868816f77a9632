# The lines of a failed build's log (pip install output) that say what went
# wrong: the compiler's error lines with the source lines and carets under
# them, the linker's undefined references, the object ninja could not build,
# and the error lines of Python, pip and setuptools. Compiler command lines
# are left out: each one names -Werror=... flags, and a handful of them would
# bury the error.
# Usage: awk -f build_errors.awk LOG
/^[[:space:]]*(\[[0-9]+\/[0-9]+\] )?[^[:space:]]*(c\+\+|g\+\+|gcc|clang|clang\+\+)(-[0-9]+)? / { excerpt = 0; next }
/: (fatal )?error: / { print; excerpt = 1; next }
excerpt && /^[[:space:]]+[0-9]* *\|/ { print; next }
{ excerpt = 0 }
/^[[:space:]]*(FAILED: |ERROR: |error: |[A-Za-z_.]*(Error|Exception): )/ || /undefined reference to / { print }
