// The typed-buffer module frame: include this one header in a module's
// module.cpp. See module.hpp (start-up), function.hpp (table entries, binding,
// converters, error path), buffer.hpp (typed views and locals), core.hpp
// (references, NumPy calls through `np`) and strided.hpp (kernel access).
#pragma once

#include "common/typed/module.hpp"
