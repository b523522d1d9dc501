"""python3 scripts/release: the front of ./scripts/release.sh."""
import os
import sys

# Before anything of the package, in words any Python 3 reads: the package
# needs 3.9 (its tarballs are the same bytes from 3.9 on).
if sys.version_info < (3, 9):
    sys.stderr.write("release: needs Python 3.9 or later; python3 here is %d.%d (%s)\n"
                     % (sys.version_info[0], sys.version_info[1], sys.executable))
    sys.exit(1)

# The checkout stays as it is: no byte code beside the modules.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from release.cli import main  # noqa: E402

sys.exit(main(sys.argv[1:]))
