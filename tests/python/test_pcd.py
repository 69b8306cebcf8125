"""PCD files to and from numpy columns, in every form."""
import numpy as np
import pytest

import sorvel


def columns():
    rng = np.random.default_rng(7)
    x = rng.normal(size=50).astype(np.float32)
    x[3] = np.nan
    return {
        "x": x,
        "y": rng.normal(size=50).astype(np.float32),
        "z": rng.normal(size=50).astype(np.float64),
        "rgb": rng.integers(0, 2**32, size=50, dtype=np.uint32),
        "label": rng.integers(-300, 300, size=50).astype(np.int16),
        "histogram": rng.normal(size=(50, 3)).astype(np.float32),
    }


@pytest.mark.parametrize("binary, compressed, data", [
    (False, False, b"DATA ascii"),
    (True, False, b"DATA binary\n"),
    (True, True, b"DATA binary_compressed"),
], ids=["ascii", "binary", "binary_compressed"])
def test_round_trip(tmp_path, binary, compressed, data):
    path = tmp_path / "cloud.pcd"
    wrote = columns()
    sorvel.write_pcd(str(path), wrote, binary=binary, compressed=compressed)
    assert data in path.read_bytes()
    read = sorvel.read_pcd(str(path))
    assert list(read) == list(wrote)
    for name, column in wrote.items():
        assert read[name].dtype == column.dtype and read[name].shape == column.shape, name
        if binary:
            np.testing.assert_array_equal(read[name], column, err_msg=name)
        else:  # ascii keeps 8 significant digits
            np.testing.assert_allclose(read[name], column, rtol=1e-7, err_msg=name)


def test_a_frame_cloud_round_trip(recording, rig, tmp_path):
    frame = rig.compute(recording.left, recording.right)
    points = frame.points.reshape(-1, 3)
    r, g, b = (frame.colours.reshape(-1, 3)[:, i].astype(np.uint32) for i in range(3))
    path = tmp_path / "frame.pcd"
    sorvel.write_pcd(str(path), {"x": points[:, 0], "y": points[:, 1], "z": points[:, 2],
                                 "rgb": (255 << 24) | (r << 16) | (g << 8) | b}, compressed=True)
    read = sorvel.read_pcd(str(path))
    np.testing.assert_array_equal(np.stack([read["x"], read["y"], read["z"]], axis=1), points)
    np.testing.assert_array_equal((read["rgb"] >> 16) & 255, r)
