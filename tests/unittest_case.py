"""Runs one unittest case and tells CTest how it went by the exit status alone: 0 passed,
77 skipped (the reason is printed), 1 failed. The output of a case never decides it.

    python3 unittest_case.py DIR MODULE.CLASS.CASE

DIR is put first on the module path, so the case imports its module and helpers from there.
"""

import sys
import unittest

SKIPPED = 77


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    sys.path.insert(0, sys.argv[1])
    suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[2])
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun != 1:
        print(f"expected one case, ran {result.testsRun}")
        return 1
    if result.skipped:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
