"""zephalux.estimation: native kernels (typed-buffer modules) of the estimation subpackage."""
