// The list index (see list_index.h for its contract).
#include "list_index.h"

#include <new>

#include "protocol.h"

namespace tolvek {

namespace {

// One value met below an item: an exact scalar passes, an exact container
// referred to by its parent alone waits in `pending` for its own entries.
bool take_nested(PyObject* value, std::vector<PyObject*>& pending) {
    if (is_exact_scalar(value)) {
        return true;
    }
    if ((!PyDict_CheckExact(value) && !PyList_CheckExact(value)) || Py_REFCNT(value) != 1) {
        return false;
    }
    pending.push_back(value);
    return true;
}

// The entries of one exact container, `budget` counting them.
bool take_entries(PyObject* container, Py_ssize_t& budget, std::vector<PyObject*>& pending) {
    if (PyList_CheckExact(container)) {
        budget -= PyList_GET_SIZE(container);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(container) && budget >= 0; ++i) {
            if (!take_nested(PyList_GET_ITEM(container, i), pending)) {
                return false;
            }
        }
        return budget >= 0;
    }
    budget -= PyDict_GET_SIZE(container);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (budget >= 0 && PyDict_Next(container, &pos, &key, &value)) {
        if (!is_exact_scalar(key) || !take_nested(value, pending)) {
            return false;
        }
    }
    return budget >= 0;
}

// Every item of `items` is an exact dict, list or scalar, with exact keys
// and values all the way down, and every container below an item referred
// to by its parent alone.  `budget` bounds the entries visited: data too
// large to check counts as outside the contract.  Walked with a stack of
// its own, so that no depth of nesting reaches the C stack.
bool all_plain(PyObject* items, Py_ssize_t& budget, std::vector<PyObject*>& pending) noexcept {
    try {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
            PyObject* item = PyList_GET_ITEM(items, i);
            if (is_exact_scalar(item)) {
                continue;
            }
            if (!PyDict_CheckExact(item) && !PyList_CheckExact(item)) {
                return false;
            }
            pending.clear();
            if (!take_entries(item, budget, pending)) {
                return false;
            }
            while (!pending.empty()) {
                PyObject* container = pending.back();
                pending.pop_back();
                if (!take_entries(container, budget, pending)) {
                    return false;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return false;  // too large to check: the ordinary way
    }
    return true;
}

// The scan compares each item with every item before it, those it appends
// included; the index touches each item a few times.
bool worth_indexing(Py_ssize_t size, Py_ssize_t count) noexcept {
    constexpr Py_ssize_t index_cost = 8;
    return count * (size + count / 2) > index_cost * (size + count);
}

// The positions of the items holding one value under one key, ascending:
// a single int, or a list of them once there are several.
Py_ssize_t positions_size(PyObject* positions) noexcept {
    return PyList_CheckExact(positions) ? PyList_GET_SIZE(positions) : 1;
}
Py_ssize_t position_at(PyObject* positions, Py_ssize_t i) noexcept {
    return PyLong_AsSsize_t(PyList_CheckExact(positions) ? PyList_GET_ITEM(positions, i)
                                                         : positions);
}

constexpr Py_ssize_t no_slot = -1;
constexpr Py_ssize_t slot_error = -2;

}  // namespace

int ListIndex::start(PyObject* parent, PyObject* list, PyObject* items) noexcept {
    stop();
    if (!PyDict_CheckExact(parent) || !PyList_CheckExact(list) || !PyList_CheckExact(items)) {
        return index_declined;
    }
    const Py_ssize_t size = PyList_GET_SIZE(list);
    const Py_ssize_t count = PyList_GET_SIZE(items);
    if (!worth_indexing(size, count)) {
        return index_declined;
    }
    // Checking may take as long as the scans it saves, no longer.
    Py_ssize_t budget = count * (size + count / 2);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(parent, &pos, &key, &value)) {
        if (--budget < 0 || !is_exact_scalar(key)) {
            return index_declined;
        }
    }
    std::vector<PyObject*> pending;
    if (!all_plain(list, budget, pending) || !all_plain(items, budget, pending)) {
        return index_declined;
    }

    keys_ = Ref::steal(PyDict_New());
    scalars_ = Ref::steal(PySet_New(nullptr));
    if (!keys_ || !scalars_) {
        stop();
        return index_error;
    }
    // From here on the collector must not run finalizers that could change
    // the list behind the index's back.
    collector_paused_ = PyGC_Disable() != 0;
    list_ = Ref::borrow(list);
    try {
        items_.reserve(static_cast<std::size_t>(size + count));
    } catch (const std::bad_alloc&) {
        stop();
        PyErr_NoMemory();
        return index_error;
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (appended(PyList_GET_ITEM(list, i)) < 0) {
            stop();
            return index_error;
        }
    }
    return index_done;
}

void ListIndex::stop() noexcept {
    list_ = Ref();
    items_.clear();
    keys_ = Ref();
    slots_.clear();
    scalars_ = Ref();
    mappings_ = 0;
    if (collector_paused_) {
        PyGC_Enable();
        collector_paused_ = false;
    }
}

// The list holds what the index knows: nothing was added or removed
// behind its back.
bool ListIndex::consistent() const noexcept {
    return PyList_GET_SIZE(list_.get()) == static_cast<Py_ssize_t>(items_.size());
}

// The item the index knows at `at` is still there.
bool ListIndex::confirmed(Py_ssize_t at) const noexcept {
    return at >= 0 && at < PyList_GET_SIZE(list_.get()) &&
           at < static_cast<Py_ssize_t>(items_.size()) &&
           PyList_GET_ITEM(list_.get(), at) == items_[static_cast<std::size_t>(at)].get();
}

int ListIndex::locate(PyObject* item, Py_ssize_t& at) noexcept {
    if (!serving()) {
        return index_declined;
    }
    if (!consistent()) {
        stop();
        return index_declined;
    }
    if (is_exact_scalar(item) || PyList_CheckExact(item)) {
        // `item in list`: a scalar can equal only a scalar item; an exact
        // list is compared item by item, all of them exact.
        const int found = is_exact_scalar(item) ? PySet_Contains(scalars_.get(), item)
                                                : PySequence_Contains(list_.get(), item);
        if (found < 0) {
            return index_error;
        }
        at = found ? present : none;
        return index_done;
    }
    if (!PyDict_CheckExact(item)) {
        stop();
        return index_declined;
    }

    // An equivalent item holds the item's value under every key of the
    // item that it has at all, so under a key every indexed mapping item
    // has, the candidates are those holding the same value.  Values are
    // filed by key on first use: one such key is enough, and a key already
    // filed saves filing another.  Keys and values are exact: the walk
    // below runs no code.
    // The entry is held across the search of its key all the same: the
    // item was checked when the batch began, and a check that went stale
    // must not turn into a freed key or value.
    Py_ssize_t chosen = no_slot;
    Ref chosen_value;
    Py_ssize_t pos = 0;
    PyObject* raw_key = nullptr;
    PyObject* raw_value = nullptr;
    while (PyDict_Next(item, &pos, &raw_key, &raw_value)) {
        if (!is_exact_scalar(raw_key)) {
            stop();  // outside the contract after all
            return index_declined;
        }
        if (!is_exact_scalar(raw_value)) {
            continue;
        }
        Ref key = Ref::borrow(raw_key);
        Ref value = Ref::borrow(raw_value);
        const Py_ssize_t slot = slot_of(key.get());
        if (slot == slot_error) {
            return index_error;
        }
        if (slot == no_slot || slots_[static_cast<std::size_t>(slot)].count != mappings_) {
            continue;
        }
        if (chosen == no_slot || (slots_[static_cast<std::size_t>(slot)].filed &&
                                  !slots_[static_cast<std::size_t>(chosen)].filed)) {
            chosen = slot;
            chosen_value = value;
        }
        if (slots_[static_cast<std::size_t>(chosen)].filed) {
            break;
        }
    }
    at = none;
    if (chosen == no_slot) {
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(items_.size()); ++i) {
            const int rc = check_candidate(item, i, at);
            if (rc != index_done || at != none) {
                return rc;
            }
        }
        return index_done;
    }
    Slot& slot = slots_[static_cast<std::size_t>(chosen)];
    if (!slot.filed && file_values(chosen) < 0) {
        return index_error;
    }
    PyObject* found = PyDict_GetItemWithError(slot.by_value.get(), chosen_value.get());
    if (found == nullptr) {
        // every mapping item has the key, none this value
        return PyErr_Occurred() ? index_error : index_done;
    }
    Ref positions = Ref::borrow(found);
    for (Py_ssize_t i = 0; i < positions_size(positions.get()); ++i) {
        const int rc = check_candidate(item, position_at(positions.get(), i), at);
        if (rc != index_done || at != none) {
            return rc;
        }
    }
    return index_done;
}

// Sets `found` to `at` when the item there is equivalent to `item`.
int ListIndex::check_candidate(PyObject* item, Py_ssize_t at, Py_ssize_t& found) noexcept {
    if (PyErr_Occurred()) {  // a position that did not read back
        return index_error;
    }
    if (!confirmed(at)) {
        stop();
        return index_declined;
    }
    PyObject* candidate = items_[static_cast<std::size_t>(at)].get();
    if (!PyDict_CheckExact(candidate)) {
        return index_done;
    }
    const int same = equivalent_(item, candidate);
    if (same < 0) {
        return index_error;
    }
    if (same > 0) {
        found = at;
    }
    return index_done;
}

int ListIndex::appended(PyObject* item) noexcept {
    if (!serving()) {
        return index_declined;
    }
    const auto position = static_cast<Py_ssize_t>(items_.size());
    try {
        items_.push_back(Ref::borrow(item));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return index_error;
    }
    return add(item, position) < 0 ? index_error : index_done;
}

int ListIndex::merged(Py_ssize_t at, PyObject* added) noexcept {
    if (!serving()) {
        return index_declined;
    }
    if (!consistent() || !confirmed(at)) {
        stop();
        return index_declined;
    }
    // The merge replaced only values equal to the item's own (the two were
    // equivalent), which file alike; the new keys remain to be filed.
    PyObject* target = items_[static_cast<std::size_t>(at)].get();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(added); ++i) {
        Ref key = Ref::borrow(PyList_GET_ITEM(added, i));
        PyObject* value = PyDict_GetItemWithError(target, key.get());
        if (value == nullptr) {
            if (PyErr_Occurred()) {
                return index_error;
            }
            continue;
        }
        if (add_entry(key.get(), value, at) < 0) {
            return index_error;
        }
    }
    return index_done;
}

// Takes in the item at `position`.
int ListIndex::add(PyObject* item, Py_ssize_t position) noexcept {
    if (is_exact_scalar(item)) {
        return PySet_Add(scalars_.get(), item);
    }
    if (!PyDict_CheckExact(item)) {
        return 0;  // an exact list: never equivalent to a mapping, never equal to a scalar
    }
    ++mappings_;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(item, &pos, &key, &value)) {
        if (add_entry(key, value, position) < 0) {
            return -1;
        }
    }
    return 0;
}

Py_ssize_t ListIndex::slot_of(PyObject* key) const noexcept {
    // Items built alike share their key objects: the same object is the
    // same key, as the dict's own lookup has it.
    for (std::size_t i = 0; i < slots_.size() && i < 8; ++i) {
        if (slots_[i].key.get() == key) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    PyObject* slot = PyDict_GetItemWithError(keys_.get(), key);
    if (slot == nullptr) {
        return PyErr_Occurred() ? slot_error : no_slot;
    }
    return PyLong_AsSsize_t(slot);
}

Py_ssize_t ListIndex::new_slot(PyObject* key) noexcept {
    Ref number = Ref::steal(PyLong_FromSsize_t(static_cast<Py_ssize_t>(slots_.size())));
    Ref by_value = Ref::steal(PyDict_New());
    if (!number || !by_value) {
        return slot_error;
    }
    try {
        slots_.push_back(Slot{Ref::borrow(key), 0, std::move(by_value), false});
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return slot_error;
    }
    if (PyDict_SetItem(keys_.get(), key, number.get()) < 0) {
        slots_.pop_back();
        return slot_error;
    }
    return static_cast<Py_ssize_t>(slots_.size()) - 1;
}

// Counts `key` for the item at `position`, and files it under `value`
// once the key's values are filed.
int ListIndex::add_entry(PyObject* key, PyObject* value, Py_ssize_t position) noexcept {
    Py_ssize_t slot = slot_of(key);
    if (slot == no_slot) {
        slot = new_slot(key);
    }
    if (slot == slot_error) {
        return -1;
    }
    Slot& entry = slots_[static_cast<std::size_t>(slot)];
    ++entry.count;
    return entry.filed ? file_value(slot, value, position) : 0;
}

// Files the values of every mapping item under the key of `slot`.
int ListIndex::file_values(Py_ssize_t slot) noexcept {
    slots_[static_cast<std::size_t>(slot)].filed = true;
    PyObject* key = slots_[static_cast<std::size_t>(slot)].key.get();
    for (std::size_t at = 0; at < items_.size(); ++at) {
        PyObject* item = items_[at].get();
        if (!PyDict_CheckExact(item)) {
            continue;
        }
        PyObject* value = PyDict_GetItemWithError(item, key);
        if (value == nullptr) {
            if (PyErr_Occurred()) {
                return -1;
            }
            continue;
        }
        if (file_value(slot, value, static_cast<Py_ssize_t>(at)) < 0) {
            return -1;
        }
    }
    return 0;
}

// Notes the item at `position` among those holding `value`, keeping each
// list of positions ascending, as the scan meets them.
int ListIndex::file_value(Py_ssize_t slot, PyObject* value, Py_ssize_t position) noexcept {
    if (!is_exact_scalar(value)) {
        return 0;
    }
    Ref number = Ref::steal(PyLong_FromSsize_t(position));
    if (!number) {
        return -1;
    }
    PyObject* by_value = slots_[static_cast<std::size_t>(slot)].by_value.get();
    PyObject* found = PyDict_SetDefault(by_value, value, number.get());
    if (found == nullptr) {
        return -1;
    }
    if (found == number.get()) {
        return 0;
    }
    Ref earlier = Ref::borrow(found);
    if (PyList_CheckExact(earlier.get())) {
        Py_ssize_t at = PyList_GET_SIZE(earlier.get());
        while (at > 0 && PyLong_AsSsize_t(PyList_GET_ITEM(earlier.get(), at - 1)) > position) {
            --at;
        }
        return PyList_Insert(earlier.get(), at, number.get());
    }
    Ref pair = Ref::steal(PyList_New(2));
    if (!pair) {
        return -1;
    }
    const bool swap = PyLong_AsSsize_t(earlier.get()) > position;
    PyList_SET_ITEM(pair.get(), 0, Py_NewRef(swap ? number.get() : earlier.get()));
    PyList_SET_ITEM(pair.get(), 1, Py_NewRef(swap ? earlier.get() : number.get()));
    return PyDict_SetItem(by_value, value, pair.get());
}

}  // namespace tolvek
