// The floor of the benchmark: the merge rules applied to exact dicts, lists
// and scalars with the least work that can do it, and nothing else: no
// argument tests, no late binding of the nested calls, no recursion guard,
// no list index, one lookup where the rules ask twice.  Not safe for any
// other data, never installed: bench/bench.py compiles it for its run and
// reports the module's time over this one's.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int merge_dict(PyObject* source, PyObject* destination, bool items);

int scan(PyObject* walked, PyObject* other, bool& match, bool& comparison, bool& unique) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(walked, &pos, &key, &value)) {
        if (PyDict_Check(value) || PyList_Check(value)) {
            continue;
        }
        PyObject* found = PyDict_GetItemWithError(other, key);
        if (found == nullptr) {
            if (PyErr_Occurred()) {
                return -1;
            }
            unique = true;
            continue;
        }
        comparison = true;
        const int same = PyObject_RichCompareBool(value, found, Py_EQ);
        if (same < 0) {
            return -1;
        }
        match = match && same;
    }
    return 0;
}

int equivalent(PyObject* source, PyObject* dest) {
    bool match = true, comparison = false, unique_source = false, unique_dest = false;
    if (scan(source, dest, match, comparison, unique_source) < 0 ||
        scan(dest, source, match, comparison, unique_dest) < 0) {
        return -1;
    }
    return match && comparison && !(unique_source && unique_dest);
}

int merge_list_item(PyObject* item, PyObject* list, bool items) {
    if (PyDict_Check(item) && items) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            PyObject* dest = PyList_GET_ITEM(list, i);
            if (!PyDict_Check(dest)) {
                continue;
            }
            const int same = equivalent(item, dest);
            if (same < 0) {
                return -1;
            }
            if (same) {
                return merge_dict(item, dest, items);
            }
        }
    } else {
        const int present = PySequence_Contains(list, item);
        if (present != 0) {
            return present < 0 ? -1 : 0;
        }
    }
    return PyList_Append(list, item);
}

int merge_dict(PyObject* source, PyObject* destination, bool items) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(source, &pos, &key, &value)) {
        PyObject* found = PyDict_GetItemWithError(destination, key);
        if (found == nullptr && PyErr_Occurred()) {
            return -1;
        }
        if (PyDict_Check(value)) {
            if (found == nullptr) {
                PyObject* fresh = PyDict_New();
                if (fresh == nullptr || PyDict_SetItem(destination, key, fresh) < 0) {
                    Py_XDECREF(fresh);
                    return -1;
                }
                Py_DECREF(fresh);
                found = fresh;
            }
            if (found == Py_None) {
                if (PyDict_SetItem(destination, key, value) < 0) {
                    return -1;
                }
            } else if (merge_dict(value, found, items) < 0) {
                return -1;
            }
        } else if (PyList_Check(value)) {
            if (found == nullptr) {
                if (PyDict_SetItem(destination, key, value) < 0) {
                    return -1;
                }
            } else if (PyList_Check(found)) {
                PyObject* snapshot = PyList_GetSlice(value, 0, PyList_GET_SIZE(value));
                if (snapshot == nullptr) {
                    return -1;
                }
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot); ++i) {
                    if (merge_list_item(PyList_GET_ITEM(snapshot, i), found, items) < 0) {
                        Py_DECREF(snapshot);
                        return -1;
                    }
                }
                Py_DECREF(snapshot);
            }
        } else if (PyDict_SetItem(destination, key, value) < 0) {
            return -1;
        }
    }
    return 0;
}

PyObject* floor_merge_dict(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) {
    const bool items = nargs < 3 || PyObject_IsTrue(args[2]) == 1;
    if (merge_dict(args[0], args[1], items) < 0) {
        return nullptr;
    }
    return Py_NewRef(args[1]);
}

PyMethodDef methods[] = {
    {"merge_dict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(floor_merge_dict)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "merge_floor", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_merge_floor() {
    return PyModule_Create(&module);
}
