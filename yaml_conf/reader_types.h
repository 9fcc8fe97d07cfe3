// The YAML reader's own types, recognised so that the merge can read them
// the way it reads a plain dict or list.
//
// The reader's ordered mapping answers `k in m`, `m[k]` (for a key it
// holds) and its `items()` walk from the dict storage underneath, walked in
// the ordered mapping's own order; its sequence iterates, tests membership
// and copies as the list underneath does.  Those reads run only the
// reader's own code and change nothing, so the merge may answer them from
// the storage directly.  It does so only for an object whose type is
// exactly one of the reader's classes, while the methods the merge calls
// still resolve to the functions found when the module started (a class
// patched later goes the ordinary way), and while the instance shadows none
// of them.  Subclasses, a user's included, always go the ordinary way.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "ref.h"

namespace tolvek {

// Notes the reader's classes and their methods, from the modules already
// imported; where any is missing, its fast path stays off.  -1 with an
// exception set on a failure of the interpreter's own (memory).
int reader_types_capture() noexcept;

// Exactly the reader's ordered mapping, reading as it did at start-up.
bool is_reader_mapping(PyObject* obj) noexcept;

// Exactly the reader's sequence, reading as it did at start-up.
bool is_reader_sequence(PyObject* obj) noexcept;

// Comparing or hashing it runs no code of the user's: None, exactly str,
// int, float or bool, or one of the reader's scalar classes while its ==
// and hash are still its base's.
bool compares_quietly(PyObject* obj) noexcept;

// ...and releasing it runs none either: no finalizer, no weak reference.
bool releases_quietly(PyObject* obj) noexcept;

// A reader container whose release runs no code: nothing weakly refers to
// it, and what the reader keeps on it has no finalizer and no weak
// reference either.
bool reader_container_inert(PyObject* obj) noexcept;

// `mapping[key] = value` for a reader mapping and a key that compares
// quietly, as its own __setitem__ does it: stored through the ordered dict
// and noted among the keys set on it.  1 done, 0 when the reader's own
// method must do it (a plain str replacing a quoted one takes the old
// one's style), -1 with an exception set.
int reader_mapping_set(PyObject* obj, PyObject* key, PyObject* value) noexcept;

// The iterator of a reader mapping's keys in its own order: the one its
// `items()` walk uses.  New reference, or empty with an exception set.
Ref reader_mapping_keys(PyObject* obj) noexcept;

}  // namespace tolvek
