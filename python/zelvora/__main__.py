"""python3 -m zelvora PATH...: the scanner, as the command zelvora-scan runs it."""

import sys

from zelvora.scan import main

if __name__ == "__main__":
    sys.exit(main())
