"""_cluster_prims as a whole: its functions in registration order, taking
positional arguments only."""
import numpy as np
import pytest

import _cluster_prims as cp

REGISTERED = [
    "rbf_affinity", "knn_affinity", "knn_graph", "knn_impute", "radius_neighbors",
    "dbscan_neighbors", "dbscan_labels", "meanshift_update", "hmm_forward", "hmm_backward",
    "hmm_viterbi", "csr_propagate", "kmeans_assign", "kmeans_update", "gmm_log_gaussian",
    "gmm_m_step",
]


def test_functions_in_registration_order():
    public = [name for name in vars(cp) if not name.startswith("_")]
    assert public == REGISTERED
    assert cp.__doc__.strip()


@pytest.mark.parametrize("call", [
    lambda: cp.knn_impute(X=np.ones((2, 2)), X_fit=np.ones((2, 2)), n_neighbors=1, weighted=False),
    lambda: cp.dbscan_labels([0, 1], [0], min_samples=1),
    lambda: cp.hmm_viterbi(observations=[0], startprob=[1.0], transmat=[[1.0]], emissionprob=[[1.0]]),
    lambda: cp.gmm_m_step(np.ones((2, 2)), np.ones((2, 1)), reg_covar=0.0),
])
def test_keywords_refused(call):
    with pytest.raises(TypeError):
        call()
