"""Where the tests find the console lister, the image import and export listers and the images
(scripts/test.d/50-python.sh sets ZELVORA_CONSOLE, ZELVORA_IMAGE_LISTER, ZELVORA_EXPORTS_LISTER,
ZELVORA_GO_IMAGES and ZELVORA_DELAY_IMAGES; without them, the native build's, build/go and
build/delay-images)."""

from __future__ import annotations

import glob
import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
WINE_IMAGES_FOLDER = "/usr/lib/i386-linux-gnu/wine/i386-windows"
WINE64_IMAGES_FOLDER = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"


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


def wine64_images() -> list[str]:
    """Wine's 64-bit (PE32+) DLLs and programs."""
    return _existing(f"images in {WINE64_IMAGES_FOLDER}",
                     glob.glob(f"{WINE64_IMAGES_FOLDER}/*.dll") + glob.glob(f"{WINE64_IMAGES_FOLDER}/*.exe"))


def mingw_runtime_images() -> list[str]:
    """The MinGW-w64 run-time DLLs of both architectures: GCC's and the target folders'."""
    return _existing("DLLs of the MinGW-w64 run time",
                     glob.glob("/usr/lib/gcc/*-w64-mingw32/*/*.dll") + glob.glob("/usr/*-w64-mingw32/lib/*.dll"))


def delay_images() -> list[str]:
    """Images of both layouts with delay-loaded imports, linked by lld-link."""
    folder = os.environ.get("ZELVORA_DELAY_IMAGES", str(ROOT / "build" / "delay-images"))
    return _existing(f"images in {folder} (tests/delay/build-delay-images.sh makes them)",
                     glob.glob(os.path.join(folder, "*.exe")) + glob.glob(os.path.join(folder, "*.dll")))


def _program(variable: str, default: Path, target: str) -> str:
    path = os.environ.get(variable, str(default))
    if not os.access(path, os.X_OK):
        pytest.fail(f"no {target} at {path}: build it (cmake --build --preset native --target {target})")
    return path


@pytest.fixture(scope="session")
def image_lister() -> str:
    """The C++ reader's records and hash as text (examples/image_imports.cpp)."""
    return _program("ZELVORA_IMAGE_LISTER", ROOT / "build" / "native" / "tests" / "image_imports_lister",
                    "image_imports_lister")


@pytest.fixture(scope="session")
def exports_lister() -> str:
    """The C++ reader's export records and hash as text (tests/image_exports_lister.cpp)."""
    return _program("ZELVORA_EXPORTS_LISTER", ROOT / "build" / "native" / "tests" / "image_exports_lister",
                    "image_exports_lister")


@pytest.fixture(scope="session")
def console() -> str:
    path = os.environ.get("ZELVORA_CONSOLE", str(ROOT / "build" / "native" / "console" / "zelvora"))
    if not os.access(path, os.X_OK):
        pytest.fail(f"no console lister at {path}: build it (cmake --build --preset native --target zelvora)")
    return path
