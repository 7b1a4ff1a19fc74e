// The typed-buffer module frame: include this one header in a module's
// module.cpp. See module.hpp (start-up), function.hpp (table entries, binding,
// converters, error path), buffer.hpp (typed views and locals), new_array.hpp
// (result and work arrays made through NumPy), core.hpp (references, NumPy
// calls through `np`) and strided.hpp (kernel access).
#pragma once

#include "common/typed/module.hpp"
#include "common/typed/new_array.hpp"
