"""zephalux.accel: native kernels (typed-buffer modules) of the accel subpackage."""
