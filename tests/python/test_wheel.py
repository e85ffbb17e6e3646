"""The one abi3 wheel: built by pip from this tree, installed into a fresh virtual environment
of every CPython 3.10+ interpreter found, and smoke-tested there.

The wheel is built in the very build tree the rest of the suite imports `_kolv` from, so pip
reuses its objects instead of compiling everything again; the virtual environments are kept
beside it and only reinstalled when the wheel changed, so a rerun costs seconds.
"""

import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import _kolv

pytestmark = pytest.mark.wheel

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(_kolv.__file__).resolve().parent.parent


def interpreters():
    found = []
    for path in sorted(glob.glob("/root/.pyenv/versions/3.*/bin/python3")):
        match = re.search(r"/versions/3\.(\d+)\.\d+/", path)
        if match and int(match.group(1)) >= 10:
            found.append(path)
    return found


def cached(name):
    """A value of the build tree's CMake cache, passed on so pip's configure changes nothing."""
    text = (BUILD / "CMakeCache.txt").read_text()
    match = re.search(rf"^{name}:[A-Z]+=(.*)$", text, re.M)
    return match.group(1) if match else None


SMOKE = r"""
import asyncio, json, sys, _kolv
assert _kolv.__file__.endswith(".abi3.so"), _kolv.__file__
config = json.dumps({"history": {"db_path": ":memory:"}})
engine = _kolv.PyMemoryEngine(config)
assert engine.get_all() == []
async def main():
    engine = await _kolv.PyAsyncMemoryEngine.create(config)
    return await engine.get_all()
assert asyncio.run(main()) == []
print("%d.%d ok" % sys.version_info[:2])
"""


@pytest.fixture(scope="session")
def wheel():
    if not (BUILD / "CMakeCache.txt").exists():
        pytest.skip("_kolv was not imported from a CMake build tree")
    dist = BUILD / "wheel" / "dist"
    shutil.rmtree(dist, ignore_errors=True)
    env = dict(os.environ)
    env["PATH"] = f"{Path(sys.executable).parent}{os.pathsep}{env.get('PATH', '')}"
    command = [sys.executable, "-m", "pip", "wheel", str(ROOT), "--no-build-isolation",
               "--no-deps", "--quiet", "-w", str(dist), "-C", f"build-dir={BUILD}"]
    # Also when empty (the project then picks its own default): pyproject's Release would
    # change every compile flag and rebuild the tree.
    command += ["-C", f"cmake.build-type={cached('CMAKE_BUILD_TYPE') or ''}"]
    for name in ("KOLV_BUILD_TESTS", "KOLV_BUILD_BENCH", "KOLV_BUILD_PYTHON"):
        value = cached(name)
        if value is not None:
            command += ["-C", f"cmake.define.{name}={value}"]
    result = subprocess.run(command, cwd=ROOT, env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    (built,) = dist.glob("*.whl")
    return built


def test_the_wheel_is_one_abi3_wheel(wheel):
    assert re.fullmatch(r"kolv-0\.1\.0-cp310-abi3-linux_x86_64\.whl", wheel.name), wheel.name
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
    modules = [n for n in names if n.startswith("_kolv")]
    assert modules == ["_kolv.abi3.so"]


@pytest.mark.parametrize("python", interpreters() or [None])
def test_wheel_installs_and_runs_on(python, wheel):
    if python is None:
        pytest.skip("no CPython 3.10+ interpreter under /root/.pyenv/versions")
    version = re.search(r"/versions/([^/]+)/", python).group(1)
    venv = BUILD / "wheel" / "venvs" / version
    venv_python = venv / "bin" / "python"
    if not venv_python.exists():
        subprocess.run([python, "-m", "venv", str(venv)], check=True, capture_output=True)
    digest = hashlib.sha256(wheel.read_bytes()).hexdigest()
    stamp = venv / "installed-wheel"
    if not stamp.exists() or stamp.read_text() != digest:
        subprocess.run([str(venv_python), "-m", "pip", "install", "--quiet", "--no-deps",
                        "--no-index", "--force-reinstall", str(wheel)],
                       check=True, capture_output=True)
        stamp.write_text(digest)
    # Outside the source tree and without PYTHONPATH, so only the installed wheel is seen.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    result = subprocess.run([str(venv_python), "-X", "dev", "-c", SMOKE], cwd=venv, env=env,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == ".".join(version.split(".")[:2]) + " ok"
