"""A frame through Python against the same frame through the C++ chain."""
import threading
import time

import numpy as np
import pytest

import sorvel


@pytest.mark.parametrize("run, compute_args", [
    ("defaults", {}),
    ("dataset-manual", {"preset": "dataset", "auto_pose": False}),
])
def test_frame_equals_the_cpp_chain(recording, rig, chain, run, compute_args):
    want = chain[run]
    frame = rig.compute(recording.left, recording.right, **compute_args)

    unmatched = want["disparity"] == frame.settings["min_disp"] - 1
    assert 0 < unmatched.sum() < unmatched.size
    expected = np.where(unmatched, np.float32(np.nan), want["disparity"])
    assert frame.disparity.dtype == np.float32 and frame.disparity.shape == (240, 320)
    np.testing.assert_array_equal(frame.disparity, expected)

    assert frame.points.dtype == np.float32 and frame.points.shape == (240, 320, 3)
    np.testing.assert_array_equal(frame.points, want["points"])
    # NaN exactly where nothing was matched (a match at disparity 0 lies at infinity).
    np.testing.assert_array_equal(np.isnan(frame.points).any(axis=2), unmatched)
    np.testing.assert_array_equal(frame.colours, want["colours"])
    assert frame.pose == want["pose"]
    # Views of the frame's own memory, not copies.
    assert not frame.points.flags.owndata and not frame.disparity.flags.owndata


def test_the_pose_is_found_on_the_ground_or_given(recording, rig):
    # The generator's rig: 4.7 degrees down, 1.65 m above the road.
    found = rig.compute(recording.left, recording.right).pose
    assert found["source"] == "ground"
    assert found["pitch_deg"] == pytest.approx(4.7, abs=0.5)
    assert found["height_m"] == pytest.approx(1.65, abs=0.1)
    given = rig.compute(recording.left, recording.right, auto_pose=False, pitch=2.0, roll=1.0, trans_z=1.2).pose
    assert given == {"pitch_deg": pytest.approx(2.0), "roll_deg": pytest.approx(1.0),
                     "yaw_deg": pytest.approx(0.0), "height_m": 1.2, "source": "manual"}


def test_settings_reach_the_matcher(recording, rig):
    frame = rig.compute(recording.left, recording.right, preset="dataset", sad_wind=7, uniqueness=12)
    assert frame.settings["sad_wind"] == 7 and frame.settings["uniqueness"] == 12
    assert frame.settings["three_way"]  # from the preset
    block = rig.compute(recording.left, recording.right, sgm=False, sad_wind=9, pre_filt_cap=31)
    assert not block.settings["sgm"]
    assert not np.array_equal(block.disparity, frame.disparity, equal_nan=True)


def test_colours_of_the_colour_pair_are_red_green_blue(recording):
    from matplotlib.image import imread  # reads a PNG as red, green, blue
    rig = sorvel.Rig(recording.calibration, colour=True)
    assert rig.colour
    frame = rig.compute(recording.colour_left, recording.colour_right)
    picture = np.rint(imread(recording.colour_left)[:, :, :3] * 255).astype(np.uint8)
    assert (picture[:, :, 0] != picture[:, :, 2]).any()
    np.testing.assert_array_equal(frame.colours, picture)


def test_rig_properties(rig):
    # The generator's rig for 320 columns: 720 px at 1242 scaled, 0.54 m.
    assert rig.focal_px == pytest.approx(720 * 320 / 1242, rel=1e-3)
    assert rig.baseline_m == pytest.approx(0.54, rel=1e-3)
    assert rig.q.shape == (4, 4) and rig.q[2, 3] == pytest.approx(rig.focal_px)
    camera = rig.camera
    assert (camera["width"], camera["height"]) == (320, 240)
    assert camera["matrix"][0, 0] == rig.focal_px and camera["distortion"].shape == (5,)
    assert not rig.colour


def test_compute_releases_the_interpreter(recording, rig):
    ticks = []
    running = threading.Event()
    stop = threading.Event()

    def ticker():
        running.set()
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    running.wait()
    before = len(ticks)
    rig.compute(recording.left, recording.right, preset="dataset")
    during = len(ticks) - before
    stop.set()
    thread.join()
    assert during >= 3


def test_every_name_has_its_help():
    for thing in (sorvel, sorvel.Rig, sorvel.Rig.compute, sorvel.Frame, sorvel.read_pcd, sorvel.write_pcd):
        assert thing.__doc__ and len(thing.__doc__) > 40, thing
    assert "calib_path" in sorvel.Rig.__doc__ and "n_disp" in sorvel.Rig.compute.__doc__
