// Start-up of a typed-buffer module (multi-phase initialisation):
//   create: refuses a second interpreter in the process; a repeated import
//           gets the module that already exists;
//   exec:   refuses to initialise a second module object, warns when the
//           running interpreter is not the one the module was compiled for
//           (and loads anyway), imports NumPy and binds it to the module
//           global `np`, sets the docstring, adds one function object per
//           table entry, and runs the module's start-up hook if it has one.
// A module is then one declaration:
//   ZX_TYPED_MODULE(_vector_gaps, "zephalux.utils", "Docstring.", kFunctions)
// or, with a hook that builds constants the functions share (once, at the
// end of start-up; it raises by setting a Python error and throwing ErrorSet):
//   ZX_TYPED_MODULE_WITH_START(_split_finder, "zephalux.accel", "Doc.", kFunctions, start)
#pragma once

#include "common/typed/function.hpp"

#include <cstddef>
#include <cstdint>

namespace zx::typed {

struct ModuleSpec {
    const char* name;     // "_vector_gaps"
    const char* package;  // "zephalux.utils"
    const char* doc;
    const FunctionDef* functions;
    std::size_t nfunctions;
    void (*start)(PyObject* module) = nullptr;
};

namespace detail {

inline const ModuleSpec* g_spec = nullptr;
inline PyObject* g_module = nullptr;  // the one initialised module object
inline std::int64_t g_interpreter = -1;
inline PyModuleDef g_moddef{};

inline PyObject* module_create(PyObject* spec, PyModuleDef*) {
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return nullptr;
    if (g_interpreter == -1) {
        g_interpreter = current;
    } else if (g_interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (g_module != nullptr) return Py_NewRef(g_module);
    PyObject* modname = PyObject_GetAttrString(spec, "name");
    if (modname == nullptr) return nullptr;
    PyObject* module = PyModule_NewObject(modname);
    Py_DECREF(modname);
    return module;
}

inline void module_fill(PyObject* module, const ModuleSpec& spec) {
    const unsigned long runtime = Py_Version;
    const int major = static_cast<int>((runtime >> 24) & 0xff);
    const int minor = static_cast<int>((runtime >> 16) & 0xff);
    if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
        if (PyErr_WarnFormat(nullptr, 1, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                             PY_MAJOR_VERSION, PY_MINOR_VERSION, spec.name, "does not match", major, minor) < 0) {
            throw_error_set();
        }
    }
    PyObject* dict = PyModule_GetDict(module);
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    Ref ndarray = getattr(numpy.get(), "ndarray");
    if (!PyType_Check(ndarray.get())) raise(PyExc_ImportError, "numpy.ndarray is not a type");
    if (PyDict_SetItemString(dict, "np", numpy.get()) < 0) throw_error_set();
    Ref doc = Ref::steal(PyUnicode_FromString(spec.doc));
    if (PyDict_SetItemString(dict, "__doc__", doc.get()) < 0) throw_error_set();

    g_globals = dict;
    g_ndarray = reinterpret_cast<PyTypeObject*>(ndarray.release());  // kept for the process
    // Kept for the process too: what np.asarray(x, dtype=np.float64) is
    // known to do with a float64 array (see np_asarray), and the ufuncs of
    // the + and - operators.
    Ref asarray = getattr(numpy.get(), "asarray");
    Ref float64 = getattr(numpy.get(), "float64");
    Ref dtype = getattr(numpy.get(), "dtype");
    Ref descr = call(dtype.get(), {float64.get()});
    Ref add = getattr(numpy.get(), "add");
    Ref subtract = getattr(numpy.get(), "subtract");
    g_start_asarray = asarray.release();
    g_start_float64 = float64.release();
    g_float64_descr = descr.release();
    g_start_add = add.release();
    g_start_subtract = subtract.release();
    const std::string path = std::string(spec.package) + "." + spec.name;
    for (std::size_t i = 0; i < spec.nfunctions; ++i) {
        const FunctionDef& def = spec.functions[i];
        Ref fn = make_function(def, path.c_str());
        if (PyDict_SetItemString(dict, def.name, fn.get()) < 0) throw_error_set();
    }
    if (spec.start != nullptr) spec.start(module);
}

inline int module_exec(PyObject* module) {
    if (g_module != nullptr) {
        if (g_module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", g_spec->name);
        return -1;
    }
    try {
        module_fill(module, *g_spec);
    } catch (const ErrorSet&) {
        return -1;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return -1;
    }
    g_module = Py_NewRef(module);
    return 0;
}

inline PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

}  // namespace detail

inline PyObject* init_module(const ModuleSpec& spec) {
    detail::g_spec = &spec;
    detail::g_moddef = PyModuleDef{};
    detail::g_moddef.m_base = PyModuleDef_Base(PyModuleDef_HEAD_INIT);
    detail::g_moddef.m_name = spec.name;
    detail::g_moddef.m_size = 0;
    detail::g_moddef.m_slots = detail::g_slots;
    return PyModuleDef_Init(&detail::g_moddef);
}

}  // namespace zx::typed

// The module's entry point. FUNCTIONS is an array of zx::typed::FunctionDef.
#define ZX_TYPED_MODULE(NAME, PACKAGE, DOC, FUNCTIONS)                                                      \
    static const ::zx::typed::ModuleSpec zx_typed_module_spec{#NAME, PACKAGE, DOC, FUNCTIONS,              \
                                                              sizeof(FUNCTIONS) / sizeof((FUNCTIONS)[0])}; \
    PyMODINIT_FUNC PyInit_##NAME(void) { return ::zx::typed::init_module(zx_typed_module_spec); }

// The same with a start-up hook: START is a void(PyObject* module).
#define ZX_TYPED_MODULE_WITH_START(NAME, PACKAGE, DOC, FUNCTIONS, START)                                     \
    static const ::zx::typed::ModuleSpec zx_typed_module_spec{                                             \
        #NAME, PACKAGE, DOC, FUNCTIONS, sizeof(FUNCTIONS) / sizeof((FUNCTIONS)[0]), START};                \
    PyMODINIT_FUNC PyInit_##NAME(void) { return ::zx::typed::init_module(zx_typed_module_spec); }
