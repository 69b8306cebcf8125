"""Fixtures of the sorvel module's tests: a small generated recording and the
C++ chain's results on its frame."""
import os
import pathlib
import subprocess

import numpy as np
import pytest

import sorvel


def program(variable, name):
    """A program of the build: from the environment ctest sets, or beside the module."""
    path = os.environ.get(variable) or str(pathlib.Path(sorvel.__file__).parent.parent / "bin" / name)
    if not os.access(path, os.X_OK):
        pytest.fail(f"{name} is not built ({path})")
    return path


class Recording:
    def __init__(self, root):
        drive = next((root / "road").glob("*_drive_*"))
        self.calibration = str(next((root / "road").glob("*_calib")) / "calib_cam_to_cam.txt")
        self.left = str(drive / "image_00" / "data" / "0000000000.png")
        self.right = str(drive / "image_01" / "data" / "0000000000.png")
        self.colour_left = str(drive / "image_02" / "data" / "0000000000.png")
        self.colour_right = str(drive / "image_03" / "data" / "0000000000.png")


@pytest.fixture(scope="session")
def recording(tmp_path_factory):
    """One frame of a generated road recording, 320 x 240."""
    root = tmp_path_factory.mktemp("recordings")
    subprocess.run([program("SORVEL_MAKE_SAMPLE_DATASET", "make_sample_dataset"), str(root), "--frames", "1",
                    "--categories", "road:1", "--width", "320", "--height", "240"],
                   check=True, stdout=subprocess.DEVNULL)
    return Recording(root)


@pytest.fixture(scope="session")
def rig(recording):
    return sorvel.Rig(recording.calibration)


CHAIN_RUNS = {"defaults": "", "dataset-manual": ",dataset,manual"}


@pytest.fixture(scope="session")
def chain(recording, tmp_path_factory):
    """The C++ chain's disparity, points, colours and pose on the recording's
    frame, by run: with the default settings and the pose found on the
    ground, and with the dataset preset and the settings' pose."""
    root = tmp_path_factory.mktemp("chain")
    for name in CHAIN_RUNS:
        (root / name).mkdir()
    subprocess.run([program("SORVEL_CHAIN_REFERENCE", "python_chain_reference"), recording.calibration,
                    recording.left, recording.right, *(str(root / name) + options for name, options in CHAIN_RUNS.items())],
                   check=True, stdout=subprocess.DEVNULL)
    return {name: read_chain(root / name) for name in CHAIN_RUNS}


def read_chain(out):
    rows, cols = (int(n) for n in (out / "size.txt").read_text().split())
    pose = (out / "pose.txt").read_text().split()
    return {
        "disparity": np.fromfile(out / "disparity.f32", dtype=np.float32).reshape(rows, cols),
        "points": np.fromfile(out / "points.f32", dtype=np.float32).reshape(rows, cols, 3),
        "colours": np.fromfile(out / "colours.u8", dtype=np.uint8).reshape(rows, cols, 3),
        "pose": dict(zip(["pitch_deg", "roll_deg", "yaw_deg", "height_m"], map(float, pose[:4])),
                     source=pose[4]),
    }
