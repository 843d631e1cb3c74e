"""Lists the unittest cases of the modules in a folder, one "<module>.<class>.<case>" a line,
as unittest's own discovery finds them. CTest registers each line as a test of its own
(tests/CMakeLists.txt, drv_add_python_tests).

    python3 unittest_cases.py DIR PATTERN

A module that does not import is an error (exit 1, with unittest's message), never a module
with no cases.
"""

import sys
import unittest


def cases(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from cases(item)
        else:
            yield item


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    folder, pattern = sys.argv[1], sys.argv[2]
    loader = unittest.TestLoader()
    suite = loader.discover(folder, pattern=pattern, top_level_dir=folder)
    if loader.errors:
        for error in loader.errors:
            print(error, file=sys.stderr)
        return 1
    for case in cases(suite):
        print(case.id())
    return 0


if __name__ == "__main__":
    sys.exit(main())
