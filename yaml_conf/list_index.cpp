// The list index (see list_index.h for its contract).
#include "list_index.h"

#include <algorithm>
#include <new>

#include "protocol.h"
#include "reader_types.h"

namespace tolvek {

namespace {

// What the contract lets an index hold or walk: a scalar that compares,
// hashes and goes quietly; a plain dict or list; the reader's mapping or
// sequence, reading as at start-up, whose release runs no code.
enum class Kind { scalar, mapping, sequence, outside };

Kind kind_of(PyObject* obj) noexcept {
    if (releases_quietly(obj)) {
        return Kind::scalar;
    }
    if (PyDict_CheckExact(obj)) {
        return Kind::mapping;
    }
    if (PyList_CheckExact(obj)) {
        return Kind::sequence;
    }
    if (is_reader_mapping(obj)) {
        return reader_container_inert(obj) ? Kind::mapping : Kind::outside;
    }
    if (is_reader_sequence(obj)) {
        return reader_container_inert(obj) ? Kind::sequence : Kind::outside;
    }
    return Kind::outside;
}

bool is_indexed_mapping(PyObject* obj) noexcept {
    return PyDict_CheckExact(obj) || is_reader_mapping(obj);
}

}  // namespace

// What no container below an item may be: the list, the mapping holding
// it, an item of the list or of the batch.
struct Tops {
    PyObject* parent;
    PyObject* list;
    const ListIndex& index;               // its items
    const std::vector<PyObject*>& batch;  // sorted

    [[nodiscard]] bool has(PyObject* obj) const {
        return obj == parent || obj == list ||
               std::binary_search(batch.begin(), batch.end(), obj) || index.is_item(obj);
    }
};

// The check of an item against the contract, in one walk with a stack of
// its own (no depth of nesting reaches the C stack), `budget` bounding the
// entries visited: data too large to check counts as outside it.
//
// Below an item, anything goes that the contract allows, shared or not,
// but never one of the tops: a merge into one item then changes no other
// item's entries, and not where the list is held.  An item that is a list
// is compared whole with ==, so everything below it is plain.
class ContractCheck {
  public:
    ContractCheck(Py_ssize_t budget, const Tops& tops) noexcept : budget_(budget), tops_(tops) {}

    bool item(PyObject* top) {
        switch (kind_of(top)) {
            case Kind::scalar:
                return true;
            case Kind::mapping:
                return below(top, false);
            case Kind::sequence:
                return PyList_CheckExact(top) && below(top, true);
            case Kind::outside:
                break;
        }
        return false;
    }

    [[nodiscard]] Py_ssize_t budget() const noexcept { return budget_; }

  private:
    bool below(PyObject* top, bool plain_only) {
        pending_.clear();
        pending_.push_back(top);
        while (!pending_.empty()) {
            PyObject* container = pending_.back();
            pending_.pop_back();
            if (!entries(container, plain_only)) {
                return false;
            }
        }
        return true;
    }

    __attribute__((always_inline)) bool value(PyObject* obj, bool plain_only) {
        const Kind kind = kind_of(obj);
        if (kind == Kind::scalar) {
            return !plain_only || is_exact_scalar(obj);
        }
        if (kind == Kind::outside || tops_.has(obj) ||
            (plain_only && !PyDict_CheckExact(obj) && !PyList_CheckExact(obj))) {
            return false;
        }
        pending_.push_back(obj);
        return true;
    }

    bool entries(PyObject* container, bool plain_only) {
        if (PyList_Check(container)) {
            budget_ -= PyList_GET_SIZE(container);
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(container) && budget_ >= 0; ++i) {
                if (!value(PyList_GET_ITEM(container, i), plain_only)) {
                    return false;
                }
            }
            return budget_ >= 0;
        }
        budget_ -= PyDict_GET_SIZE(container);
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* entry = nullptr;
        while (budget_ >= 0 && PyDict_Next(container, &pos, &key, &entry)) {
            if (!(plain_only ? is_exact_scalar(key) : compares_quietly(key)) ||
                !value(entry, plain_only)) {
                return false;
            }
        }
        return budget_ >= 0;
    }

    Py_ssize_t budget_;
    Tops tops_;
    std::vector<PyObject*> pending_;
};

namespace {

// What the scan compares in a mapping item compares quietly: every key (a
// lookup may compare any of them) and every value.  A container is never
// looked into, but a scalar of the source item meeting one under a shared
// key is compared with it, and the container's class answers.
bool scanned_entries_quiet(PyObject* mapping) noexcept {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(mapping, &pos, &key, &value)) {
        if (!compares_quietly(key) ||
            !(compares_quietly(value) || PyDict_CheckExact(value) || PyList_CheckExact(value) ||
              is_reader_mapping(value) || is_reader_sequence(value))) {
            return false;
        }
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

// An index is kept for lists of at least this many items: below that,
// building it again costs about what checking it would.
constexpr Py_ssize_t keep_at_least = 16;

// How many indexes one load keeps at once: a tree has few long lists.
constexpr std::size_t kept_at_most = 8;

// Kept indexes are checked by the version tags of the dicts they read,
// which this interpreter keeps.
constexpr bool versions_kept = PY_VERSION_HEX < 0x030E0000;

thread_local KeptIndexes* current_kept = nullptr;

}  // namespace

std::size_t PointerSet::first_slot(PyObject* obj) const noexcept {
    // Objects are aligned: the low bits say nothing; a multiply spreads the rest.
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(obj) >> 4);
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> 32) & (table_.size() - 1);
}

bool PointerSet::contains(PyObject* obj) const noexcept {
    if (table_.empty()) {
        return false;
    }
    for (std::size_t at = first_slot(obj);; at = (at + 1) & (table_.size() - 1)) {
        if (table_[at] == obj) {
            return true;
        }
        if (table_[at] == nullptr) {
            return false;
        }
    }
}

void PointerSet::place(PyObject* obj) noexcept {
    std::size_t at = first_slot(obj);
    while (table_[at] != nullptr && table_[at] != obj) {
        at = (at + 1) & (table_.size() - 1);
    }
    if (table_[at] == nullptr) {
        table_[at] = obj;
        ++count_;
    }
}

void PointerSet::reserve(std::size_t count) {
    std::size_t size = 16;
    while (size < 2 * count) {
        size *= 2;
    }
    if (size <= table_.size()) {
        return;
    }
    std::vector<PyObject*> old(size, nullptr);
    old.swap(table_);
    count_ = 0;
    for (PyObject* obj : old) {
        if (obj != nullptr) {
            place(obj);
        }
    }
}

void PointerSet::insert(PyObject* obj) {
    if (2 * (count_ + 1) > table_.size()) {
        reserve(count_ + 1);
    }
    place(obj);
}

int ListIndex::start(PyObject* parent, PyObject* list, PyObject* items, bool keeping) noexcept {
    stop();
    if (defer_release_ && holds_objects()) {
        return index_declined;  // what it holds is its owner's to release
    }
    release();
    if (!is_indexed_mapping(parent) || !PyList_CheckExact(items) ||
        (!PyList_CheckExact(list) && !is_reader_sequence(list))) {
        return index_declined;
    }
    const Py_ssize_t size = PyList_GET_SIZE(list);
    const Py_ssize_t count = PyList_GET_SIZE(items);
    // An index that will be kept saves the scans of later batches too.
    const bool kept_later = keeping && versions_kept && size + count >= keep_at_least;
    if (!kept_later && !worth_indexing(size, count)) {
        return index_declined;
    }
    // From here on the collector must not run finalizers that could change
    // the list behind the index's back: the checks below hold borrowed
    // items, and may allocate (an instance's attribute dict).
    collector_paused_ = PyGC_Disable() != 0;
    const auto decline = [this]() noexcept {
        stop();
        return index_declined;
    };
    serving_ = true;
    list_ = Ref::borrow(list);
    parent_ = parent;
    keys_ = Ref::steal(PyDict_New());
    scalars_ = Ref::steal(PySet_New(nullptr));
    if (!keys_ || !scalars_) {
        stop();
        return index_error;
    }
    try {
        note_batch(items);
        items_.reserve(static_cast<std::size_t>(size + count));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            know(PyList_GET_ITEM(list, i), false);
        }
        // Checking may take as long as the scans it saves, no longer.
        Py_ssize_t budget = kept_later ? PY_SSIZE_T_MAX : count * (size + count / 2);
        if (begin(items, budget) != index_done) {
            return decline();
        }
        ContractCheck check(budget, Tops{parent, list, *this, batch_});
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            if (!check.item(PyList_GET_ITEM(list, i))) {
                return decline();
            }
        }
        if (!consistent()) {
            return decline();  // nothing above runs code; checked all the same
        }
    } catch (const std::bad_alloc&) {
        return decline();  // too large to check: the ordinary way
    }
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (add(items_[i].item.get(), static_cast<Py_ssize_t>(i)) < 0) {
            stop();
            return index_error;
        }
    }
    return index_done;
}

int ListIndex::resume(PyObject* parent, PyObject* list, PyObject* items) noexcept {
    if (!list_ || list_.get() != list || !versions_kept) {
        return index_stale;
    }
    if (!is_indexed_mapping(parent) || !PyList_CheckExact(items) ||
        (!PyList_CheckExact(list) && !is_reader_sequence(list))) {
        return index_declined;
    }
    collector_paused_ = PyGC_Disable() != 0;
    serving_ = true;
    parent_ = parent;
    bool as_left = consistent() && kept_keys_quiet();
    try {
        note_batch(items);
        ContractCheck check(PY_SSIZE_T_MAX, Tops{parent, list, *this, batch_});
        for (std::size_t i = 0; as_left && i < items_.size(); ++i) {
            as_left = still_known(i, check);
        }
    } catch (const std::bad_alloc&) {
        as_left = false;
    }
    if (!as_left) {
        stop();
        return index_stale;
    }
    Py_ssize_t budget = PY_SSIZE_T_MAX;
    if (begin(items, budget) != index_done) {
        stop();
        return index_declined;
    }
    return index_done;
}

void ListIndex::note_batch(PyObject* items) {
    batch_.clear();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
        batch_.push_back(PyList_GET_ITEM(items, i));
    }
    std::sort(batch_.begin(), batch_.end());
}

// The checks of every batch, kept index or not: the mapping holding the
// list, the list itself, and the batch's items.
int ListIndex::begin(PyObject* items, Py_ssize_t& budget) noexcept {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(parent_, &pos, &key, &value)) {
        if (--budget < 0 || !compares_quietly(key)) {
            return index_declined;
        }
    }
    if (!PyList_CheckExact(list_.get()) && !reader_container_inert(list_.get())) {
        return index_declined;
    }
    try {
        ContractCheck check(budget, Tops{parent_, list_.get(), *this, batch_});
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
            if (!check.item(PyList_GET_ITEM(items, i))) {
                return index_declined;
            }
        }
        budget = check.budget();
    } catch (const std::bad_alloc&) {
        return index_declined;
    }
    return index_done;
}

// The item at `at` of a kept index is still the one the index knows, as it
// knew it, and compares quietly all through.
bool ListIndex::still_known(std::size_t at, ContractCheck& check) noexcept {
    Known& known = items_[at];
    PyObject* item = known.item.get();
    if (static_cast<Py_ssize_t>(at) >= PyList_GET_SIZE(list_.get()) ||
        PyList_GET_ITEM(list_.get(), static_cast<Py_ssize_t>(at)) != item) {
        return false;
    }
    switch (known.shape) {
        case Shape::scalar:
            return compares_quietly(item);
        case Shape::list:
            return check.item(item);
        case Shape::mapping:
            return dict_version(item) == known.version && is_indexed_mapping(item) &&
                   scanned_entries_quiet(item);
    }
    return false;
}

// The keys and values the index has filed, which its lookups compare,
// still compare quietly.
bool ListIndex::kept_keys_quiet() const noexcept {
    if (!has_only_quiet_keys(keys_.get())) {
        return false;
    }
    for (const Slot& slot : slots_) {
        if (slot.filed && !has_only_quiet_keys(slot.by_value.get())) {
            return false;
        }
    }
    return true;
}

// The batch is over for the index: what it knew of the batch goes, and
// the collector runs again.
void ListIndex::end_batch() noexcept {
    serving_ = false;
    parent_ = nullptr;
    batch_.clear();
    if (collector_paused_) {
        PyGC_Enable();
        collector_paused_ = false;
    }
}

void ListIndex::stop() noexcept {
    end_batch();
    if (!defer_release_) {
        release();
    }
}

void ListIndex::release() noexcept {
    list_ = Ref();
    items_.clear();
    item_set_.clear();
    item_set_ready_ = false;
    keys_ = Ref();
    slots_.clear();
    scalars_ = Ref();
    mappings_ = 0;
}

bool ListIndex::suspend() noexcept {
    if (!serving() || !versions_kept || !consistent()) {
        stop();
        return false;
    }
    for (std::size_t i = 0; i < items_.size(); ++i) {
        Known& known = items_[i];
        PyObject* item = known.item.get();
        if (PyList_GET_ITEM(list_.get(), static_cast<Py_ssize_t>(i)) != item) {
            stop();
            return false;
        }
        if (known.mapping()) {
            const std::uint64_t now = dict_version(item);
            if (known.touched) {
                known.version = now;
            } else if (now != known.version) {
                stop();  // changed by something other than this batch's merges
                return false;
            }
        }
        known.touched = false;
        known.releasing = false;
    }
    end_batch();
    return true;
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
           PyList_GET_ITEM(list_.get(), at) == items_[static_cast<std::size_t>(at)].item.get();
}

int ListIndex::locate(PyObject* item, Py_ssize_t& at) noexcept {
    if (!serving()) {
        return index_declined;
    }
    if (!consistent()) {
        stop();
        return index_declined;
    }
    const bool scalar = releases_quietly(item);
    if (scalar || PyList_CheckExact(item)) {
        // `item in list`: a scalar can equal only a scalar item, and equal
        // ones hash alike; an exact list is compared item by item, all of
        // them plain.  The reader's sequence tests as the list does.
        const int found = scalar ? PySet_Contains(scalars_.get(), item)
                                 : PyList_Type.tp_as_sequence->sq_contains(list_.get(), item);
        if (found < 0) {
            return index_error;
        }
        at = found ? present : none;
        return index_done;
    }
    if (!is_indexed_mapping(item)) {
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
        if (!compares_quietly(raw_key)) {
            stop();  // outside the contract after all
            return index_declined;
        }
        if (!compares_quietly(raw_value)) {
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
    const Known& known = items_[static_cast<std::size_t>(at)];
    if (!known.mapping()) {
        return index_done;
    }
    Ref candidate = known.item;
    const int same = equivalent_(item, candidate.get());
    if (same < 0) {
        return index_error;
    }
    if (!confirmed(at)) {  // the test runs no code; checked all the same
        stop();
        return index_declined;
    }
    if (same > 0) {
        found = at;
    }
    return index_done;
}

// Notes `item` as the list's next one, not yet taken into the index.
void ListIndex::know(PyObject* item, bool touched) {
    Shape shape = Shape::scalar;
    if (PyList_CheckExact(item)) {
        shape = Shape::list;
    } else if (is_indexed_mapping(item)) {
        shape = Shape::mapping;
    }
    const std::uint64_t version = shape == Shape::mapping ? dict_version(item) : 0;
    // The set first: should the list of items fail to grow, an object the
    // set has in excess only makes the checks stricter.
    if (item_set_ready_) {
        item_set_.insert(item);
    }
    items_.push_back(Known{Ref::borrow(item), version, shape, touched, true});
}

bool ListIndex::is_item(PyObject* obj) const {
    if (!item_set_ready_) {
        item_set_.reserve(items_.size());
        for (const Known& known : items_) {
            item_set_.insert(known.item.get());
        }
        item_set_ready_ = true;
    }
    return item_set_.contains(obj);
}

int ListIndex::appended(PyObject* item) noexcept {
    if (!serving()) {
        return index_declined;
    }
    const auto position = static_cast<Py_ssize_t>(items_.size());
    try {
        know(item, true);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return index_error;
    }
    return add(item, position) < 0 ? index_error : index_done;
}

int ListIndex::ready_to_merge(Py_ssize_t at) noexcept {
    if (!serving() || !confirmed(at)) {
        stop();
        return index_declined;
    }
    Known& known = items_[static_cast<std::size_t>(at)];
    if (known.releasing) {
        return index_done;
    }
    try {
        ContractCheck check(PY_SSIZE_T_MAX, Tops{parent_, list_.get(), *this, batch_});
        if (!check.item(known.item.get())) {
            stop();
            return index_declined;
        }
    } catch (const std::bad_alloc&) {
        stop();
        return index_declined;
    }
    known.releasing = true;
    return index_done;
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
    items_[static_cast<std::size_t>(at)].touched = true;
    PyObject* target = items_[static_cast<std::size_t>(at)].item.get();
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
    const Shape shape = items_[static_cast<std::size_t>(position)].shape;
    if (shape == Shape::scalar) {
        return PySet_Add(scalars_.get(), item);
    }
    if (shape == Shape::list) {
        return 0;  // never equivalent to a mapping, never equal to a scalar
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
        if (!items_[at].mapping()) {
            continue;
        }
        PyObject* item = items_[at].item.get();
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
    if (!compares_quietly(value)) {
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

KeptIndexes* KeptIndexes::current() noexcept {
    return current_kept;
}

bool KeptIndexes::batch_started() noexcept {
    // Room for what every running batch may still drop (the index it took
    // up, and one it replaces or pushes out), so that dropping never fails.
    try {
        const std::size_t wanted = dropped_.size() + 2 * static_cast<std::size_t>(running_ + 1);
        if (wanted > dropped_.capacity()) {
            dropped_.reserve(std::max(wanted, 2 * dropped_.capacity()));
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    ++running_;
    return true;
}

void KeptIndexes::batch_ended() noexcept {
    if (--running_ == 0 && !dropped_.empty()) {
        // A release may run code that loads or merges again.
        std::vector<std::unique_ptr<ListIndex>> releasing;
        releasing.swap(dropped_);
    }
}

std::unique_ptr<ListIndex> KeptIndexes::take(PyObject* list) noexcept {
    for (auto kept = kept_.begin(); kept != kept_.end(); ++kept) {
        if ((*kept)->list() == list) {
            std::unique_ptr<ListIndex> found = std::move(*kept);
            kept_.erase(kept);
            return found;
        }
    }
    return nullptr;
}

void KeptIndexes::drop(std::unique_ptr<ListIndex> index) noexcept {
    if (!index) {
        return;
    }
    index->stop();  // the collector runs again now, whatever it holds
    if (!index->holds_objects()) {
        return;  // nothing to release: gone now
    }
    try {
        dropped_.push_back(std::move(index));  // room made by batch_started
    } catch (const std::bad_alloc&) {
        // no room after all: released here instead
    }
}

void KeptIndexes::give_back(std::unique_ptr<ListIndex> index) noexcept {
    if (!index || !index->serving() || PyList_GET_SIZE(index->list()) < keep_at_least ||
        !index->suspend()) {
        drop(std::move(index));
        return;
    }
    for (std::unique_ptr<ListIndex>& kept : kept_) {
        if (kept->list() == index->list()) {
            drop(std::move(kept));
            kept = std::move(index);
            return;
        }
    }
    if (kept_.size() >= kept_at_most) {
        drop(std::move(kept_.front()));
        kept_.erase(kept_.begin());
    }
    try {
        kept_.reserve(kept_.size() + 1);
    } catch (const std::bad_alloc&) {
        drop(std::move(index));  // an index is only ever a saving
        return;
    }
    kept_.push_back(std::move(index));
}

KeptIndexes::Scope::Scope(KeptIndexes& kept) noexcept : previous_(current_kept) {
    current_kept = &kept;
}

KeptIndexes::Scope::~Scope() {
    current_kept = previous_;
}

}  // namespace tolvek
