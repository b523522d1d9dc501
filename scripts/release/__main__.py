"""python3 scripts/release: the front of ./scripts/release.sh."""
import os
import sys

# The checkout stays as it is: no byte code beside the modules.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from release.cli import main  # noqa: E402

sys.exit(main(sys.argv[1:]))
