"""zephalux.robotics: native kernels (typed-buffer modules) of the robotics subpackage."""
