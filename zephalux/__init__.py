"""zephalux: native numerical layer."""
