import numpy as np

MODULE = "_pose_algebra"
WRITES = {"compose_transform_batch": {"output", 1}, "interpolate_pose_batch": {"output", 3}}
INDEX_ARRAYS = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    transforms = rng.standard_normal((3, 2, 4, 4))
    # Two rigid poses: a rotation about z and one about x, with translations.
    c, s = np.cos(0.7), np.sin(0.7)
    start = np.array([[c, -s, 0.0, 0.1], [s, c, 0.0, 0.2], [0.0, 0.0, 1.0, 0.3], [0.0, 0.0, 0.0, 1.0]])
    end = np.array([[1.0, 0.0, 0.0, -0.5], [0.0, c, -s, 0.4], [0.0, s, c, 1.0], [0.0, 0.0, 0.0, 1.0]])
    alphas = np.array([0.0, 0.25, 0.5, 1.0])
    return {
        "compose_transform_batch": ((transforms,), {"output": np.zeros((3, 4, 4))}),
        "interpolate_pose_batch": ((start, end, alphas), {"output": np.zeros((4, 4, 4))}),
    }
