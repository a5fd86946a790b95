"""Where the tests find the console lister and the images (scripts/test.d/50-python.sh sets
ZELVORA_CONSOLE and ZELVORA_GO_IMAGES; without them, the native build's and build/go)."""

from __future__ import annotations

import glob
import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
WINE_IMAGES_FOLDER = "/usr/lib/i386-linux-gnu/wine/i386-windows"


def _existing(description: str, paths: list[str]) -> list[str]:
    if not paths:
        pytest.fail(f"no {description} found")
    return sorted(paths)


def toolchain_images() -> list[str]:
    return _existing("DLLs of the i686 toolchain", glob.glob("/usr/lib/gcc/i686-w64-mingw32/*/*.dll"))


def go_images() -> list[str]:
    folder = os.environ.get("ZELVORA_GO_IMAGES", str(ROOT / "build" / "go"))
    return _existing(f"Go images in {folder} (tests/go/build-images.sh makes them)",
                     glob.glob(os.path.join(folder, "*.exe")))


def fuzz_seeds() -> list[str]:
    return _existing("fuzz seeds", glob.glob(str(ROOT / "fuzz" / "corpus" / "*")))


def wine_images() -> list[str]:
    """Wine's 32-bit DLLs and programs (wine32)."""
    return _existing(f"images in {WINE_IMAGES_FOLDER}",
                     glob.glob(f"{WINE_IMAGES_FOLDER}/*.dll") + glob.glob(f"{WINE_IMAGES_FOLDER}/*.exe"))


@pytest.fixture(scope="session")
def console() -> str:
    path = os.environ.get("ZELVORA_CONSOLE", str(ROOT / "build" / "native" / "console" / "zelvora"))
    if not os.access(path, os.X_OK):
        pytest.fail(f"no console lister at {path}: build it (cmake --build --preset native --target zelvora)")
    return path
