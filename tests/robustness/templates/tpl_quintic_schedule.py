import numpy as np

MODULE = "_quintic_schedule"
WRITES = {
    "sample_joint_trajectory_segments": {"time", "position", "velocity", "acceleration", 4, 5, 6, 7},
    "trajectory_peaks_batch": {"output", 1},
}
# No integer array addresses memory here.
INDEX_ARRAYS = {}
# The number of samples per segment sets the size of the results.
UNBOUNDED = {
    "retime_quintic_path": {"num_samples_per_segment"},
    "sample_joint_trajectory_segments": {"num_samples_per_segment"},
}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    path = np.cumsum(rng.uniform(-1.0, 1.0, (4, 3)), axis=0)
    durations = np.array([0.5, 1.0, 2.0])
    K = 5
    N = K + 2 * (K - 1)
    return {
        "retime_quintic_path": ((path, np.array([1.0, 2.0, 0.5])),
                                {"acceleration_limits": np.array([1.0, 1.0, 3.0]),
                                 "jerk_limits": np.array([2.0, 5.0, 1.0]),
                                 "num_samples_per_segment": K, "minimum_duration": 0.01}),
        "trajectory_peaks_batch": ((rng.standard_normal((6, 3, 2)),), {"output": np.zeros((2, 3))}),
        "sample_joint_trajectory_segments": (
            (path, durations),
            {"num_samples_per_segment": K, "kind": "cubic", "time": np.zeros(N),
             "position": np.zeros((N, 3)), "velocity": np.zeros((N, 3)),
             "acceleration": np.zeros((N, 3))}),
    }
