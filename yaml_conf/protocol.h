// Small wrappers over the generic object protocol, returning owned Refs.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "reader_types.h"
#include "ref.h"

namespace tolvek {

// None or exactly str, int, float or bool: no subclass, so that comparing,
// hashing and releasing it runs no code of the user's.
inline bool is_exact_scalar(PyObject* obj) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    return obj == Py_None || type == &PyUnicode_Type || type == &PyLong_Type ||
           type == &PyFloat_Type || type == &PyBool_Type;
}

// A plain dict's version tag, which moves with every change to the dict;
// 0 where the interpreter keeps none.
inline std::uint64_t dict_version(PyObject* dict) noexcept {
#if PY_VERSION_HEX < 0x030E0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
#else
    (void)dict;
    return 0;
#endif
}

// Every key of a dict's storage compares quietly: a lookup in it compares
// only such keys, and runs no code.
inline bool has_only_quiet_keys(PyObject* dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!compares_quietly(key)) {
            return false;
        }
    }
    return true;
}

// `dict[key]`, for one mapping and one key that outlive this object, asked
// again only when the mapping has changed since the last answer.  It serves
// a plain dict, and the reader's mapping for a key that compares quietly
// (whose storage answers for every key it holds).  When the key and every
// key in the storage compare quietly, no key's == runs in the lookup, so an
// unchanged storage gives the same answer, and its version tag says whether
// it changed; anything else is asked every time.  The answer is held, so it
// cannot go while it is kept.
//
// `quiet()` says whether the last find ran no code of the user's: callers
// that rely on nothing having changed behind their back (the list index)
// check it after every find.
class KeptItem {
  public:
    KeptItem(PyObject* dict, PyObject* key) noexcept
        : dict_(dict),
          key_(key),
          exact_(PyDict_CheckExact(dict)),
          quiet_key_(compares_quietly(key)) {}

    // Whether find() may be used.
    [[nodiscard]] bool applies() const noexcept {
        return exact_ || (quiet_key_ && is_reader_mapping(dict_));
    }

    // A miss of find() is not the mapping's last word: the reader's mapping
    // looks further for a key its storage lacks.
    [[nodiscard]] bool storage_only() const noexcept { return !exact_; }

    // The value, borrowed from this object; nullptr when the key is absent
    // (no exception) or on error (exception set).
    PyObject* find() noexcept {
        if (value_ && version_ != 0 && dict_version(dict_) == version_) {
            quiet_ = true;
            return value_.get();
        }
        return ask();
    }

    [[nodiscard]] bool quiet() const noexcept { return quiet_; }

  private:
    // Out of line: most finds take the kept answer above.
    __attribute__((noinline)) PyObject* ask() noexcept {
        // The last answer goes before the question is asked again, as a
        // caller's temporary would: its release may run code, and that
        // code may change the dict.
        const bool last_release_quiet = !value_ || Py_REFCNT(value_.get()) > 1;
        value_ = Ref();
        version_ = 0;
        // Judged before the lookup, which could change what it looks at.
        const bool plain = quiet_key_ && has_only_quiet_keys(dict_);
        PyObject* found = PyDict_GetItemWithError(dict_, key_);
        const std::uint64_t seen = dict_version(dict_);  // the state just read
        value_ = Ref::borrow(found);
        quiet_ = last_release_quiet && plain;
        if (plain && found != nullptr) {
            version_ = seen;
        }
        return found;
    }

    PyObject* dict_;
    PyObject* key_;
    bool exact_;
    bool quiet_key_;
    bool quiet_ = false;
    Ref value_;
    std::uint64_t version_ = 0;
};

inline Ref get_attr(PyObject* obj, PyObject* name) noexcept {
    return Ref::steal(PyObject_GetAttr(obj, name));
}

inline Ref call0(PyObject* callable) noexcept {
    return Ref::steal(PyObject_CallNoArgs(callable));
}

inline Ref call1(PyObject* callable, PyObject* arg) noexcept {
    return Ref::steal(PyObject_CallOneArg(callable, arg));
}

// `a, b, ... = item` for `N` targets, with the interpreter's own errors.
template <Py_ssize_t N>
bool unpack(PyObject* item, Ref (&out)[N]) noexcept {
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == N) {
        for (Py_ssize_t i = 0; i < N; ++i) {
            out[i] = Ref::borrow(PyTuple_GET_ITEM(item, i));
        }
        return true;
    }
    Ref iter = Ref::steal(PyObject_GetIter(item));
    if (!iter) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(item)->tp_name);
        }
        return false;
    }
    for (Py_ssize_t i = 0; i < N; ++i) {
        out[i] = Ref::steal(PyIter_Next(iter.get()));
        if (!out[i]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError,
                             "not enough values to unpack (expected %zd, got %zd)", N, i);
            }
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iter.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", N);
        return false;
    }
    return !PyErr_Occurred();
}

}  // namespace tolvek
