"""The configure step's include check (cmake/drv_include_check.cmake) on a small project of its
own: targets that share a folder, where the compiler finds any header beside the includer, so
that only the check keeps a unit from the headers of a target it does not link. And
scripts/include-graph on a small tree of its own."""

import os
import shutil
import subprocess
import tempfile
import unittest


def source_dir():
    return os.environ.get("DRV_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")


# The fixture's files: the targets a, b and c share the folder lib/, the program's own header
# (offered by no target) includes a's header by the name a's users include it by, and a header
# that no target offers (as a generated one), which is left alone.
FILES = {
    "lib/a.hpp": "#pragma once\nint a();\n",
    "lib/a.cpp": '#include "a.hpp"\nint a() { return 1; }\n',
    "lib/b.hpp": '#pragma once\n#include "a.hpp"\n',
    "lib/b.cpp": '// b\n#include "a.hpp"\nint b() { return a(); }\n',
    "lib/b_alone.cpp": "int b() { return 2; }\n",
    "lib/c.cpp": '#include "a.hpp"\nint c() { return a(); }\n',
    "app/main.cpp": '#include "fixture.hpp"\nint main() { return a(); }\n',
    "app/fixture.hpp": '#pragma once\n#include "a.hpp"\n#include <cstdio>\n#include "made_later.hpp"\n',
}

A = "drv_library(a SOURCES lib/a.cpp HEADERS lib/a.hpp)\n"


def refused(top, where, header, offerer, target):
    return (f'{top}/{where}: "{header}" is a header of {offerer}, which {target} does not link: '
            f"link {offerer} or move the include")


# (what, the targets besides a, the refusals expected: (where, header, offerer, target); none
# means the project configures).
CASES = [
    ("a unit includes the header of a target beside it that it does not link",
     "drv_library(b SOURCES lib/b.cpp)\n",
     [("lib/b.cpp:2", "a.hpp", "a", "b")]),
    ("the same unit once its target links the other",
     "drv_library(b SOURCES lib/b.cpp PRIVATE a)\n",
     []),
    ("a target reaches a header only through another's private link",
     "drv_library(b SOURCES lib/b.cpp PRIVATE a)\ndrv_library(c SOURCES lib/c.cpp PRIVATE b)\n",
     [("lib/c.cpp:1", "a.hpp", "a", "c")]),
    ("a target reaches a header through another's public link",
     "drv_library(b SOURCES lib/b.cpp PUBLIC a)\ndrv_library(c SOURCES lib/c.cpp PRIVATE b)\n",
     []),
    ("a header a target offers includes the header of a target it does not link",
     "drv_library(b SOURCES lib/b_alone.cpp HEADERS lib/b.hpp)\n",
     [("lib/b.hpp:2", "a.hpp", "a", "b")]),
    ("an interface library's header, once it links the other",
     "drv_library(b HEADERS lib/b.hpp PUBLIC a)\n",
     []),
    ("a program's own header (offered by none) includes a header the program does not link",
     "add_executable(app app/main.cpp)\n",
     [("app/fixture.hpp:2", "a.hpp", "a", "app")]),
    ("the same program linking it",
     "add_executable(app app/main.cpp)\ntarget_link_libraries(app PRIVATE a)\n",
     []),
    ("every refusal of a tree at once",
     "drv_library(b SOURCES lib/b.cpp)\ndrv_library(c SOURCES lib/c.cpp HEADERS lib/b.hpp)\n",
     [("lib/b.cpp:2", "a.hpp", "a", "b"), ("lib/c.cpp:1", "a.hpp", "a", "c"),
      ("lib/b.hpp:2", "a.hpp", "a", "c")]),
    ("a target left out of the check",
     "drv_library(b SOURCES lib/b.cpp)\n"
     "set_target_properties(b PROPERTIES DRV_INCLUDE_CHECK OFF)\n",
     []),
]


class IncludeCheck(unittest.TestCase):
    def setUp(self):
        self.cmake = shutil.which("cmake")
        if not self.cmake:
            self.skipTest("cmake is missing")

    def configure(self, targets):
        top = os.path.realpath(tempfile.mkdtemp(prefix="drv-include-check-"))
        self.addCleanup(shutil.rmtree, top, True)
        for name, text in FILES.items():
            os.makedirs(os.path.join(top, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(top, name), "w") as f:
                f.write(text)
        cmake_dir = os.path.realpath(os.path.join(source_dir(), "cmake"))
        with open(os.path.join(top, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.25)\nproject(fixture LANGUAGES CXX)\n"
                    f"include({cmake_dir}/drv_library.cmake)\n"
                    f"include({cmake_dir}/drv_include_check.cmake)\n"
                    f"{A}{targets}drv_check_includes()\n")
        run = subprocess.run([self.cmake, "-S", top, "-B", os.path.join(top, "build")],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=120)
        return top, run

    def test_refuses_a_header_out_of_the_link_closure_and_accepts_the_mended_form(self):
        for what, targets, expected in CASES:
            with self.subTest(what):
                top, run = self.configure(targets)
                output = run.stdout + run.stderr
                if not expected:
                    self.assertEqual(run.returncode, 0, output)
                    self.assertNotIn("or move the include", output)
                    continue
                self.assertNotEqual(run.returncode, 0, output)
                self.assertIn("A unit includes a header of a target it does not link", output)
                for refusal in expected:
                    self.assertIn(refused(top, *refusal), output)
                self.assertEqual(output.count("or move the include"), len(expected), output)


# A tree for scripts/include-graph: two product folders that include each other, and a test's
# unit, which is left out.
GRAPH_FILES = {
    "Steps/lib/a.hpp": "#pragma once\nint a();\n",
    "Steps/lib/a.cpp": '#include "a.hpp"\nint a() { return 1; }\n',
    "Steps/lib/b.cpp": '#include "a.hpp"\n#include "u.hpp"\nint b() { return a() + u(); }\n',
    "Steps/up/u.hpp": "#pragma once\nint u();\n",
    "Steps/up/u.cpp": '#include "u.hpp"\n#include "a.hpp"\nint u() { return a(); }\n',
    "tests/t.cpp": '#include "a.hpp"\nint main() { return a(); }\n',
}
GRAPH_TARGETS = """
drv_library(a SOURCES Steps/lib/a.cpp HEADERS Steps/lib/a.hpp)
drv_library(u SOURCES Steps/up/u.cpp HEADERS Steps/up/u.hpp PRIVATE a)
drv_library(b SOURCES Steps/lib/b.cpp PRIVATE a u)
add_executable(t tests/t.cpp)
target_link_libraries(t PRIVATE a)
"""


class IncludeGraph(unittest.TestCase):
    def setUp(self):
        self.top = os.path.realpath(tempfile.mkdtemp(prefix="drv-include-graph-"))
        self.addCleanup(shutil.rmtree, self.top, True)
        for name, text in GRAPH_FILES.items():
            os.makedirs(os.path.join(self.top, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(self.top, name), "w") as f:
                f.write(text)
        os.makedirs(os.path.join(self.top, "scripts"))
        shutil.copy(os.path.join(source_dir(), "scripts", "include-graph"),
                    os.path.join(self.top, "scripts"))

    def graph(self, *args):
        run = subprocess.run([os.path.join(self.top, "scripts", "include-graph"), *args],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(run.returncode, 0, run)
        return run.stdout

    def test_between_folders_with_counts_and_the_loops(self):
        self.assertEqual(self.graph("--list"),
                         "Steps/lib: Steps/up (1)\nSteps/up: Steps/lib (1)\n\n"
                         "Both ways: Steps/lib (1) and Steps/up (1)\n")
        self.assertEqual(self.graph(),
                         "| Folder | Includes from (include lines) |\n|---|---|\n"
                         "| `Steps/lib` | `Steps/up` (1) |\n| `Steps/up` | `Steps/lib` (1) |\n\n"
                         "Both ways: Steps/lib (1) and Steps/up (1)\n")

    def test_between_the_targets_of_a_build_folder(self):
        cmake = shutil.which("cmake")
        if not cmake:
            self.skipTest("cmake is missing")
        cmake_dir = os.path.realpath(os.path.join(source_dir(), "cmake"))
        with open(os.path.join(self.top, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.25)\nproject(fixture LANGUAGES CXX)\n"
                    "set(CMAKE_EXPORT_COMPILE_COMMANDS ON)\n"
                    f"include({cmake_dir}/drv_library.cmake)\n{GRAPH_TARGETS}")
        build = os.path.join(self.top, "build")
        run = subprocess.run([cmake, "-S", self.top, "-B", build], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(self.graph("--targets", "--list", "--build", build),
                         "a: -\nb: a (1), u (1)\nu: a (1)\n")


if __name__ == "__main__":
    unittest.main()
