// The YAML reader's own types (see reader_types.h).
//
// What was found at start-up is checked again whenever a class may have
// changed: a type's version tag moves with every change to it or to any of
// its bases, and a module namespace's version tag with every rebinding, so
// an unchanged tag means that an earlier check still holds.
#include "reader_types.h"

#include <structmember.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

#include "protocol.h"

namespace tolvek {

namespace {

// One class and what its methods resolved to when they were captured.
// The type's version tag while it is valid, else 0.  Before 3.12 a change
// clears a flag and leaves the number; from 3.12 on it zeroes the number.
unsigned int valid_version_tag(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
        return 0;
    }
#endif
    return type->tp_version_tag;
}

struct Captured {
    Ref type;
    std::vector<Ref> names;
    std::vector<Ref> found;  // the same length; an empty Ref for "absent"
    unsigned int checked_tag = 0;

    [[nodiscard]] PyTypeObject* as_type() const noexcept {
        return reinterpret_cast<PyTypeObject*>(type.get());
    }

    // The methods still resolve as they did.
    bool unchanged() noexcept {
        PyTypeObject* cls = as_type();
        if (checked_tag != 0 && valid_version_tag(cls) == checked_tag) {
            return true;
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (_PyType_Lookup(cls, names[i].get()) != found[i].get()) {
                return false;
            }
        }
        // the lookups gave the type a tag if it had none
        checked_tag = valid_version_tag(cls);
        return true;
    }
};

// Reads every key of `dict`, handing `visit` each key and its value, as
// long as every key is exactly a str: then no key's == can run.  False as
// soon as one is not (it might equal a name by its own ==).
template <class Visit>
bool visit_str_keys(PyObject* dict, Visit visit) noexcept {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
        visit(key, value);
    }
    return true;
}

// An exact str key against an exact str name; the hashes are cached.
bool same_name(PyObject* key, PyObject* name) noexcept {
    return key == name ||
           (PyObject_Hash(key) == PyObject_Hash(name) && PyUnicode_Compare(key, name) == 0);
}

// A module namespace and the globals its methods use.
struct CapturedGlobals {
    Ref dict;
    std::vector<Ref> names;
    std::vector<Ref> found;
    std::uint64_t checked_version = 0;

    bool unchanged() noexcept {
        if (checked_version != 0 && dict_version(dict.get()) == checked_version) {
            return true;
        }
        // Read key by key, never looked up: a key the user put in the
        // namespace might run code when compared.
        std::vector<PyObject*> now;
        try {
            now.assign(names.size(), nullptr);
        } catch (const std::bad_alloc&) {
            return false;
        }
        const bool read = visit_str_keys(dict.get(), [&](PyObject* key, PyObject* value) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (same_name(key, names[i].get())) {
                    now[i] = value;
                }
            }
        });
        for (std::size_t i = 0; read && i < names.size(); ++i) {
            if (now[i] != found[i].get()) {
                return false;
            }
        }
        if (read) {
            checked_version = dict_version(dict.get());
        }
        return read;
    }
};

struct ReaderTypes {
    bool ready = false;
    Captured mapping;               // CommentedMap
    Captured mapping_base;          // its ordered-dict base, whose methods it calls
    Captured items_view;            // what its items() returns
    Captured sequence;              // CommentedSeq
    CapturedGlobals globals;        // the comments module's names used by those methods
    Ref ordered_dict;               // collections.OrderedDict: its iterator walks the order
    Ref scalar_string;              // the base of the reader's quoted strings
    Py_ssize_t own_keys = 0;        // where the mapping keeps the set of keys set on it
    std::vector<Ref> scalar_types;  // the scalar classes
};

ReaderTypes* reader = nullptr;  // for the life of the process, once captured

Ref intern(const char* text) noexcept {
    return Ref::steal(PyUnicode_InternFromString(text));
}

// `module.name`, or an empty Ref with no exception when either is missing.
Ref optional_attr(PyObject* module, const char* name) noexcept {
    if (module == nullptr) {
        return {};
    }
    Ref found = Ref::steal(PyObject_GetAttrString(module, name));
    if (!found) {
        PyErr_Clear();
    }
    return found;
}

Ref imported(const char* name) noexcept {
    Ref module_name = intern(name);
    if (!module_name) {
        return {};
    }
    return Ref::steal(PyImport_GetModule(module_name.get()));  // no import: only what is there
}

// -1 on error; 0 when a class is missing (fast path off); 1 captured.
int capture_class(Captured& out, PyObject* cls,
                  std::initializer_list<const char*> methods) noexcept {
    if (cls == nullptr || !PyType_Check(cls)) {
        return 0;
    }
    out.type = Ref::borrow(cls);
    try {
        for (const char* method : methods) {
            Ref name = intern(method);
            if (!name) {
                return -1;
            }
            out.found.push_back(Ref::borrow(_PyType_Lookup(out.as_type(), name.get())));
            out.names.push_back(std::move(name));
        }
    } catch (...) {
        PyErr_NoMemory();
        return -1;
    }
    return out.unchanged() ? 1 : 0;
}

int capture_globals(CapturedGlobals& out, PyObject* module,
                    std::initializer_list<const char*> names) noexcept {
    PyObject* dict = module != nullptr ? PyModule_GetDict(module) : nullptr;
    if (dict == nullptr) {
        PyErr_Clear();
        return 0;
    }
    out.dict = Ref::borrow(dict);
    try {
        for (const char* text : names) {
            Ref name = intern(text);
            if (!name) {
                return -1;
            }
            PyObject* found = PyDict_GetItemWithError(dict, name.get());
            if (found == nullptr) {
                return PyErr_Occurred() ? -1 : 0;
            }
            out.found.push_back(Ref::borrow(found));
            out.names.push_back(std::move(name));
        }
    } catch (...) {
        PyErr_NoMemory();
        return -1;
    }
    return out.unchanged() ? 1 : 0;
}

// The first class up the chain that is not defined in Python: whose == and
// hash a reader scalar must still use.
PyTypeObject* builtin_base(PyTypeObject* type) noexcept {
    while (type != nullptr && PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        type = type->tp_base;
    }
    return type;
}

int capture_scalar(ReaderTypes& types, PyObject* cls) noexcept {
    if (cls == nullptr || !PyType_Check(cls)) {
        return 0;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) || builtin_base(type) == nullptr) {
        return 0;
    }
    try {
        types.scalar_types.push_back(Ref::borrow(cls));
    } catch (...) {
        PyErr_NoMemory();
        return -1;
    }
    return 1;
}

// The offset of the object slot `name` of a class written in Python, or 0.
Py_ssize_t object_slot(PyTypeObject* type, const char* name) noexcept {
    for (PyTypeObject* level = type;
         level != nullptr && PyType_HasFeature(level, Py_TPFLAGS_HEAPTYPE);
         level = level->tp_base) {
        for (PyMemberDef* member = level->tp_members; member != nullptr && member->name != nullptr;
             ++member) {
            if (member->type == T_OBJECT_EX && std::strcmp(member->name, name) == 0) {
                return member->offset;
            }
        }
    }
    return 0;
}

bool is_reader_scalar_class(PyTypeObject* type) noexcept {
    if (reader == nullptr || !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        return false;
    }
    for (const Ref& cls : reader->scalar_types) {
        if (cls.get() == reinterpret_cast<PyObject*>(type)) {
            return true;
        }
    }
    return false;
}

bool same_comparison_as_base(PyTypeObject* type) noexcept {
    PyTypeObject* base = builtin_base(type);
    return base != nullptr && type->tp_richcompare == base->tp_richcompare &&
           type->tp_hash == base->tp_hash;
}

// The instance's own attributes shadow none of `names`.
bool shadows_none(PyObject* obj, std::initializer_list<PyObject*> names) noexcept {
    PyObject** slot = _PyObject_GetDictPtr(obj);
    if (slot == nullptr || *slot == nullptr) {
        return true;
    }
    PyObject* dict = *slot;
    if (!PyDict_CheckExact(dict)) {
        return false;
    }
    // The reader keeps two or three attributes on an instance: reading them
    // costs less than a lookup per name, and compares no key by its own ==.
    bool shadowed = false;
    const bool read = visit_str_keys(dict, [&](PyObject* key, PyObject* /*value*/) {
        for (PyObject* name : names) {
            shadowed = shadowed || same_name(key, name);
        }
    });
    return read && !shadowed;
}

bool weakly_referenced(PyObject* obj) noexcept {
    const Py_ssize_t offset = Py_TYPE(obj)->tp_weaklistoffset;
    if (offset == 0) {
        return false;
    }
    auto** list = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
    return *list != nullptr;
}

// No finalizer of its class and no weak reference to it: its own release
// runs no code.
bool goes_quietly(PyObject* obj) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    return type->tp_finalize == nullptr && type->tp_del == nullptr && !weakly_referenced(obj);
}

// `test` holds for everything an instance keeps in its object slots (those
// of its class and of its bases written in Python) and in its __dict__.
template <class Test>
bool all_held(PyObject* obj, Test test) noexcept {
    for (PyTypeObject* level = Py_TYPE(obj);
         level != nullptr && PyType_HasFeature(level, Py_TPFLAGS_HEAPTYPE);
         level = level->tp_base) {
        for (PyMemberDef* member = level->tp_members; member != nullptr && member->name != nullptr;
             ++member) {
            if (member->type != T_OBJECT_EX && member->type != T_OBJECT) {
                continue;
            }
            PyObject* held =
                *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + member->offset);
            if (held != nullptr && !test(held)) {
                return false;
            }
        }
    }
    PyObject** dict_slot = _PyObject_GetDictPtr(obj);
    if (dict_slot == nullptr || *dict_slot == nullptr) {
        return true;
    }
    if (!PyDict_CheckExact(*dict_slot)) {
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(*dict_slot, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || !test(value)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int reader_types_capture() noexcept {
    if (reader != nullptr) {
        return 0;
    }
    auto* types = new (std::nothrow) ReaderTypes();
    if (types == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    Ref comments = imported("ruamel.yaml.comments");
    Ref collections = imported("collections");
    if (PyErr_Occurred()) {
        delete types;
        return -1;
    }
    int rc = 1;
    const auto step = [&rc](int result) {
        if (rc > 0) {
            rc = result;
        }
    };
    Ref mapping = optional_attr(comments.get(), "CommentedMap");
    Ref mapping_base = optional_attr(comments.get(), "ordereddict");
    Ref items_view = optional_attr(comments.get(), "CommentedMapItemsView");
    Ref sequence = optional_attr(comments.get(), "CommentedSeq");
    types->ordered_dict = optional_attr(collections.get(), "OrderedDict");
    step(types->ordered_dict && PyType_Check(types->ordered_dict.get()) ? 1 : 0);
    // The names an instance could shadow come first: mapping 0-2, sequence 0-2.
    step(capture_class(types->mapping, mapping.get(),
                       {"items", "_keys", "setdefault", "__contains__", "__getitem__",
                        "__setitem__", "__len__", "__bool__", "__iter__", "__eq__"}));
    step(capture_class(types->mapping_base, mapping_base.get(),
                       {"__iter__", "__contains__", "__getitem__", "__setitem__", "__len__"}));
    step(capture_class(types->items_view, items_view.get(), {"__iter__"}));
    step(capture_class(types->sequence, sequence.get(),
                       {"__getsingleitem__", "append", "insert", "__iter__", "__contains__",
                        "__getitem__", "__len__", "__eq__", "ca"}));
    step(capture_globals(types->globals, comments.get(), {"ordereddict", "CommentedMapItemsView"}));
    // The reader's base types must be the ones its classes derive from.
    if (rc > 0 && (!PyType_IsSubtype(types->mapping.as_type(), &PyDict_Type) ||
                   !PyType_IsSubtype(types->sequence.as_type(), &PyList_Type) ||
                   !PyType_IsSubtype(types->mapping.as_type(),
                                     reinterpret_cast<PyTypeObject*>(types->ordered_dict.get())))) {
        rc = 0;
    }
    if (rc < 0) {
        delete types;
        return -1;
    }
    types->ready = rc > 0;
    static const char* const scalar_modules[][2] = {
        {"ruamel.yaml.scalarstring", "ScalarString"},
        {"ruamel.yaml.scalarstring", "LiteralScalarString"},
        {"ruamel.yaml.scalarstring", "FoldedScalarString"},
        {"ruamel.yaml.scalarstring", "SingleQuotedScalarString"},
        {"ruamel.yaml.scalarstring", "DoubleQuotedScalarString"},
        {"ruamel.yaml.scalarstring", "PlainScalarString"},
        {"ruamel.yaml.scalarfloat", "ScalarFloat"},
        {"ruamel.yaml.scalarfloat", "ExponentialFloat"},
        {"ruamel.yaml.scalarfloat", "ExponentialCapsFloat"},
        {"ruamel.yaml.scalarint", "ScalarInt"},
        {"ruamel.yaml.scalarint", "BinaryInt"},
        {"ruamel.yaml.scalarint", "OctalInt"},
        {"ruamel.yaml.scalarint", "HexInt"},
        {"ruamel.yaml.scalarint", "HexCapsInt"},
        {"ruamel.yaml.scalarint", "DecimalInt"},
        {"ruamel.yaml.scalarbool", "ScalarBoolean"},
        {"ruamel.yaml.timestamp", "TimeStamp"},
    };
    for (const auto& entry : scalar_modules) {
        Ref module = imported(entry[0]);
        if (PyErr_Occurred()) {
            delete types;
            return -1;
        }
        Ref cls = optional_attr(module.get(), entry[1]);
        if (capture_scalar(*types, cls.get()) < 0) {
            delete types;
            return -1;
        }
    }
    // CommentedMap.__setitem__ adds every key it stores to `_ok`, a slot
    if (types->ready) {
        types->own_keys = object_slot(types->mapping.as_type(), "_ok");
        types->scalar_string =
            optional_attr(imported("ruamel.yaml.scalarstring").get(), "ScalarString");
        if (PyErr_Occurred()) {
            delete types;
            return -1;
        }
        if (types->own_keys == 0 || !types->scalar_string ||
            !PyType_Check(types->scalar_string.get())) {
            types->ready = false;
        }
    }
    reader = types;
    return 0;
}

bool is_reader_mapping(PyObject* obj) noexcept {
    if (reader == nullptr || !reader->ready ||
        reinterpret_cast<PyObject*>(Py_TYPE(obj)) != reader->mapping.type.get()) {
        return false;
    }
    return reader->mapping.unchanged() && reader->mapping_base.unchanged() &&
           reader->items_view.unchanged() && reader->globals.unchanged() &&
           shadows_none(obj, {reader->mapping.names[0].get(), reader->mapping.names[1].get(),
                              reader->mapping.names[2].get()});
}

bool is_reader_sequence(PyObject* obj) noexcept {
    if (reader == nullptr || !reader->ready ||
        reinterpret_cast<PyObject*>(Py_TYPE(obj)) != reader->sequence.type.get()) {
        return false;
    }
    // these are called by name, so the instance could shadow them
    return reader->sequence.unchanged() &&
           shadows_none(obj, {reader->sequence.names[0].get(), reader->sequence.names[1].get(),
                              reader->sequence.names[2].get()});
}

bool compares_quietly(PyObject* obj) noexcept {
    if (is_exact_scalar(obj)) {
        return true;
    }
    PyTypeObject* type = Py_TYPE(obj);
    return is_reader_scalar_class(type) && same_comparison_as_base(type);
}

bool releases_quietly(PyObject* obj) noexcept {
    if (is_exact_scalar(obj)) {
        return true;
    }
    PyTypeObject* type = Py_TYPE(obj);
    return is_reader_scalar_class(type) && same_comparison_as_base(type) && goes_quietly(obj) &&
           all_held(obj, is_exact_scalar);
}

bool reader_container_inert(PyObject* obj) noexcept {
    // What the reader keeps on its containers (comments, positions,
    // anchors, the mappings merged in) goes when they go: none of it may
    // run code on its way out.
    return goes_quietly(obj) && all_held(obj, goes_quietly);
}

int reader_mapping_set(PyObject* obj, PyObject* key, PyObject* value) noexcept {
    PyObject* own_keys =
        *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + reader->own_keys);
    if (own_keys == nullptr || !Py_IS_TYPE(own_keys, &PySet_Type)) {
        return 0;
    }
    auto* quoted = reinterpret_cast<PyTypeObject*>(reader->scalar_string.get());
    if (PyUnicode_Check(value) && !PyType_IsSubtype(Py_TYPE(value), quoted)) {
        PyObject* old = PyDict_GetItemWithError(obj, key);
        if (old == nullptr && PyErr_Occurred()) {
            return -1;
        }
        if (old != nullptr && PyType_IsSubtype(Py_TYPE(old), quoted)) {
            return 0;  // the reader makes a new string of the old one's style
        }
    }
    auto* ordered = reinterpret_cast<PyTypeObject*>(reader->ordered_dict.get());
    if (ordered->tp_as_mapping->mp_ass_subscript(obj, key, value) < 0) {
        return -1;
    }
    // `self._ok.add(key)` reads the attribute after the store, whose
    // release of the old value may have run code that replaced it.
    own_keys = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + reader->own_keys);
    if (own_keys != nullptr && Py_IS_TYPE(own_keys, &PySet_Type)) {
        Ref held = Ref::borrow(own_keys);
        return PySet_Add(held.get(), key) < 0 ? -1 : 1;
    }
    Ref attribute = Ref::steal(PyObject_GetAttrString(obj, "_ok"));
    if (!attribute) {
        return -1;
    }
    Ref added = Ref::steal(PyObject_CallMethod(attribute.get(), "add", "O", key));
    return added ? 1 : -1;
}

Ref reader_mapping_keys(PyObject* obj) noexcept {
    auto* ordered = reinterpret_cast<PyTypeObject*>(reader->ordered_dict.get());
    return Ref::steal(ordered->tp_iter(obj));
}

}  // namespace tolvek
