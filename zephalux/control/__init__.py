"""zephalux.control: native kernels (typed-buffer modules) of the control subpackage."""
