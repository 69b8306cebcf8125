"""Failures raise exceptions with the program's reason."""
import numpy as np
import pytest

import sorvel


def test_rig_of_a_missing_or_useless_file(recording, tmp_path):
    with pytest.raises(FileNotFoundError, match="no_such_calib.txt"):
        sorvel.Rig(str(tmp_path / "no_such_calib.txt"))
    with pytest.raises(ValueError, match="0000000000.png"):
        sorvel.Rig(recording.left)


@pytest.mark.parametrize("change, error, reason", [
    ({"left": "missing.png"}, FileNotFoundError, "cannot read the left image .*missing.png"),
    ({"right": "missing.png"}, FileNotFoundError, "cannot read the right image .*missing.png"),
    ({"bogus": 1}, ValueError, "unknown setting 'bogus'"),
    ({"manual": True}, ValueError, "unknown setting 'manual'"),
    ({"n_disp": 1.5}, ValueError, "'n_disp' takes a whole number"),
    ({"n_disp": 2**40}, ValueError, "out of range"),
    ({"sgm": 1}, ValueError, "'sgm' takes True or False"),
    ({"pitch": "4"}, ValueError, "'pitch' takes a number"),
    ({"pitch": float("nan")}, ValueError, "'pitch' takes a finite number"),
    ({"n_disp": 0}, ValueError, r"number of disparities .*\(n_disp\) must be a whole number from 1"),
    ({"trans_z": 5000}, ValueError, r"camera height in metres \(trans_z\) must lie"),
    ({"sgm": False, "sad_wind": 4}, ValueError, "block matcher's block size"),
    ({"n_disp": 40}, ValueError, "disparities"),
    ({"preset": "fast"}, ValueError, "unknown preset 'fast'"),
])
def test_compute_refuses(recording, rig, tmp_path, change, error, reason):
    args = {"left": recording.left, "right": recording.right}
    for name in ("left", "right"):
        if name in change:
            args[name] = str(tmp_path / change.pop(name))
    with pytest.raises(error, match=reason):
        rig.compute(args["left"], args["right"], **change)
    # The rig still works afterwards.
    assert np.isfinite(rig.compute(recording.left, recording.right).points).any()


def test_read_pcd_refuses(tmp_path):
    with pytest.raises(FileNotFoundError, match="nothing.pcd"):
        sorvel.read_pcd(str(tmp_path / "nothing.pcd"))
    bad = tmp_path / "bad.pcd"
    bad.write_text("VERSION 0.7\nFIELDS x\nSIZE 4\nTYPE F\nCOUNT 1\nWIDTH 2\nHEIGHT 1\nPOINTS 2\nDATA ascii\n1\n")
    with pytest.raises(ValueError, match="bad.pcd"):
        sorvel.read_pcd(str(bad))
    with pytest.raises(ValueError):
        sorvel.read_pcd(str(tmp_path))


@pytest.mark.parametrize("columns, reason", [
    ({}, "no columns"),
    ({"x": np.zeros(3, np.float32), "y": np.zeros(4, np.float32)}, "'y' has 4 values, the others 3"),
    ({"x": np.zeros(3, np.complex64)}, "type PCD files do not hold"),
    ({"x": np.zeros((3, 2, 2), np.float32)}, "not a 1-D or 2-D array"),
    ({"a b": np.zeros(3, np.float32)}, "cannot stand in a PCD header"),
    ({"x": np.zeros(0, np.float32)}, "no points"),
])
def test_write_pcd_refuses_and_keeps_the_old_file(tmp_path, columns, reason):
    path = tmp_path / "kept.pcd"
    sorvel.write_pcd(str(path), {"x": np.arange(5, dtype=np.float32)})
    before = path.read_bytes()
    with pytest.raises(ValueError, match=reason):
        sorvel.write_pcd(str(path), columns)
    assert path.read_bytes() == before


def test_write_pcd_into_a_missing_directory(tmp_path):
    with pytest.raises(FileNotFoundError, match="Error Writing File"):
        sorvel.write_pcd(str(tmp_path / "no" / "cloud.pcd"), {"x": np.zeros(2, np.float32)})
