"""zephalux.math_tools: native kernels (typed-buffer modules) of the math_tools subpackage."""
