"""The examples run as a user runs them: from another folder, the package found on the path."""
import os
import re

import zarvikpy
from conftest import PKG_ROOT, ROOT, run_python


def run_example(name, cwd):
    path = os.path.join(ROOT, "examples", name)
    code = f"import runpy; runpy.run_path({path!r}, run_name='__main__')"
    return run_python(code, cwd=cwd).stdout.splitlines()


def test_demo(tmp_path):
    lines = run_example("demo.py", tmp_path)
    assert lines[0] == "4 variables, 3 constraints"
    assert "lower bounds after setAttr: [1. 1. 0. 0.]" in lines
    assert "right-hand sides of A @ x <= b: [ 8. 12.]" in lines
    assert "cost of the arcs into 2: 5.0" in lines
    assert lines[-2:] == ["x: [6. 1. 4. 0.]  objective: 20.0", "values of A @ x: [ 8. 12.]"]


def test_transport(tmp_path):
    lines = run_example("transport.py", tmp_path)
    assert lines[0] == "6 routes, 5 constraints"
    assert "ship[Alder,Slope]" in lines[1] and lines[-1] == "objective sense: minimize"


def test_readme_code(tmp_path):
    # the README's code blocks, run in order as one script, print what their comments say
    with open(os.path.join(ROOT, "README.md")) as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    code = "\n".join(blocks)
    promised = [line.split("#", 1)[1].split() for line in code.splitlines()
                if line.startswith("print(")]
    lines = run_python(code, cwd=tmp_path).stdout.splitlines()
    assert [ln.split() for ln in lines] == promised


def test_the_suite_and_its_children_load_the_tree_under_test():
    # a sanitizer run points PKG_ROOT at its own tree; a child started in the checkout must not
    # take the checkout's package folder instead
    want = os.path.join(os.path.realpath(PKG_ROOT), "zarvikpy")
    assert os.path.dirname(os.path.realpath(zarvikpy.__file__)) == want
    got = run_python("import os, zarvikpy._core as c; print(os.path.realpath(c.__file__))",
                     cwd=ROOT).stdout.strip()
    assert os.path.dirname(got) == want
