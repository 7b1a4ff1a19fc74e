"""zephalux.utils: native kernels (typed-buffer modules) of the utils subpackage."""
