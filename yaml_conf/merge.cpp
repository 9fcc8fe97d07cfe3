// Recursive merge: merge_dict and merge_list_item.
//
// The rules are written once, against two small access classes.  `Mapping`
// and `Sequence` take the C fast path for the exact built-in types and the
// container's own Python-level operations for every subtype, so that the
// reader's ordered mapping and sequence types keep their bookkeeping.
//
// The fast paths only specialise how a container is accessed, never which
// questions are asked: `key in mapping` and then `mapping[key]`, each item's
// `destination[key]` afresh, in the order the rules ask them.
//
// Anything compared or looked up may run user code (`==`, `__hash__`,
// `__contains__`, `items()`), which may mutate the very containers being
// walked.  Everything used across such a call is held by a strong
// reference, and list lengths are read afresh at each step.  Two
// shortcuts reuse what they saw earlier, each behind a check: a lookup in
// a plain dict keeps its answer only while the dict's version tag stays
// (KeptItem), and the list index serves only batches in which no such code
// can run (list_index.h).
//
// A call walks the whole tree below it: the nested calls go through the
// module attributes at every level, and while an attribute is this
// namespace's own function its body runs directly, within the same `Walk`.
#include <memory>
#include <new>

#include "function.h"
#include "list_index.h"
#include "names.h"
#include "protocol.h"
#include "reader_types.h"
#include "recursion.h"
#include "ref.h"
#include "subsystems.h"

namespace tolvek {

namespace {

constexpr const char* recursion_where = " while merging";

bool is_mapping(PyObject* obj) noexcept {
    return PyDict_Check(obj);
}
bool is_sequence(PyObject* obj) noexcept {
    return PyList_Check(obj);
}

// Results of a visit: go on, stop early, or fail with an exception set.
constexpr int visit_next = 0;
constexpr int visit_stop = 1;
constexpr int visit_error = -1;

// A plain dict's lookup result as its subscript gives it: `found` held,
// else KeyError unless an error is set already.
Ref found_or_key_error(PyObject* found, PyObject* key) noexcept {
    if (found != nullptr) {
        return Ref::borrow(found);
    }
    if (!PyErr_Occurred()) {
        // as dict's own subscript raises it: a tuple key stays whole
        Ref args = Ref::steal(PyTuple_Pack(1, key));
        if (args) {
            PyErr_SetObject(PyExc_KeyError, args.get());
        }
    }
    return {};
}

// How a container is read: a plain dict or list through the C API; the
// reader's own classes from the storage underneath, where that gives what
// their methods give (reader_types.h); anything else through its own
// Python-level operations.  Writes to a reader's container always go
// through its own methods, which keep its bookkeeping.
enum class Access { plain, reader, generic };

Access mapping_access(PyObject* obj) noexcept {
    if (PyDict_CheckExact(obj)) {
        return Access::plain;
    }
    return is_reader_mapping(obj) ? Access::reader : Access::generic;
}

Access sequence_access(PyObject* obj) noexcept {
    if (PyList_CheckExact(obj)) {
        return Access::plain;
    }
    return is_reader_sequence(obj) ? Access::reader : Access::generic;
}

class Mapping {
  public:
    explicit Mapping(PyObject* obj) noexcept : obj_(obj), access_(mapping_access(obj)) {}

    [[nodiscard]] PyObject* get() const noexcept { return obj_; }

    // `not mapping`, inverted: 1 non-empty, 0 empty, -1 error.  The
    // reader's length is its storage's.
    [[nodiscard]] int truth() const noexcept {
        return access_ != Access::generic ? (PyDict_GET_SIZE(obj_) != 0 ? 1 : 0)
                                          : PyObject_IsTrue(obj_);
    }

    // `key in mapping` and then `mapping[key]`: 1 with `out` set, 0 when the
    // key is absent, -1 on error.  Two questions, as the rules ask them: a
    // key's own == may answer each differently.
    int lookup(PyObject* key, Ref& out) const noexcept {
        const int present =
            reads_storage(key) ? PyDict_Contains(obj_, key) : PySequence_Contains(obj_, key);
        if (present <= 0) {
            return present;
        }
        out = getitem(key);
        return out ? 1 : -1;
    }

    // `mapping[key]`, KeyError included.
    [[nodiscard]] Ref getitem(PyObject* key) const noexcept {
        if (access_ == Access::plain) {
            return found_or_key_error(PyDict_GetItemWithError(obj_, key), key);
        }
        if (reads_storage(key)) {
            // the reader answers a key it holds from its storage; a key it
            // lacks may still be found in the mappings merged into it
            PyObject* found = PyDict_GetItemWithError(obj_, key);
            if (found != nullptr || PyErr_Occurred()) {
                return Ref::borrow(found);
            }
        }
        return Ref::steal(PyObject_GetItem(obj_, key));
    }

    // Whether the storage holds what the mapping's own operations give.
    [[nodiscard]] bool read_from_storage() const noexcept { return access_ != Access::generic; }

    int set(PyObject* key, PyObject* value) const noexcept {
        if (access_ == Access::plain) {
            return PyDict_SetItem(obj_, key, value);
        }
        if (reads_storage(key)) {
            const int done = reader_mapping_set(obj_, key, value);
            if (done != 0) {
                return done < 0 ? -1 : 0;
            }
        }
        return PyObject_SetItem(obj_, key, value);
    }

    // `setdefault(key, {})`.  For a plain dict, the very code of
    // dict.setdefault: one lookup that stores when it finds nothing, so a
    // key whose == answers differently each time is asked exactly as often.
    Ref setdefault_mapping(PyObject* key) const noexcept {
        Ref fresh = Ref::steal(PyDict_New());
        if (!fresh) {
            return {};
        }
        if (access_ == Access::plain) {
            if (setdefault_may_break(key)) {
                return lookup_then_store(key, fresh);
            }
            return Ref::borrow(PyDict_SetDefault(obj_, key, fresh.get()));
        }
        if (reads_storage(key)) {
            // the ordered dict's setdefault: `key in self`, then `self[key]`
            // or `self[key] = {}`
            PyObject* found = PyDict_GetItemWithError(obj_, key);
            if (found != nullptr || PyErr_Occurred()) {
                return Ref::borrow(found);
            }
            return set(key, fresh.get()) < 0 ? Ref() : fresh;
        }
        return Ref::steal(
            PyObject_CallMethodObjArgs(obj_, names::setdefault, key, fresh.get(), nullptr));
    }

    // Walks `items()`: `visit(key, value)` returns visit_next, visit_stop or
    // visit_error.  A plain dict that changes size fails as its own
    // iterator would.
    template <class Visit>
    int for_each(Visit&& visit) const noexcept {
        if (access_ == Access::plain) {
            const Py_ssize_t size = PyDict_GET_SIZE(obj_);
            Py_ssize_t remaining = size;
            Py_ssize_t pos = 0;
            PyObject* raw_key = nullptr;
            PyObject* raw_value = nullptr;
            while (PyDict_Next(obj_, &pos, &raw_key, &raw_value)) {
                if (remaining-- == 0) {
                    PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
                    return visit_error;
                }
                Ref key = Ref::borrow(raw_key);
                Ref value = Ref::borrow(raw_value);
                const int rc = visit(key.get(), value.get());
                if (rc != visit_next) {
                    return rc;
                }
                if (PyDict_GET_SIZE(obj_) != size) {
                    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                    return visit_error;
                }
            }
            return visit_next;
        }
        if (access_ == Access::reader) {
            return for_each_reader_item(visit);
        }
        return for_each_item(visit);
    }

  private:
    // 3.11's dict.setdefault stores a key that is not a str into a table
    // of str keys when the key's own == replaced the table during the
    // lookup (the debug build of 3.11.2 aborts on it): with a key whose ==
    // may run code, it is a lookup and then a store there.
    static bool setdefault_may_break(PyObject* key) noexcept {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
        return !compares_quietly(key);
#else
        (void)key;
        return false;
#endif
    }

    __attribute__((noinline)) Ref lookup_then_store(PyObject* key, Ref& fresh) const noexcept {
        PyObject* found = PyDict_GetItemWithError(obj_, key);
        if (found != nullptr || PyErr_Occurred()) {
            return Ref::borrow(found);
        }
        return PyDict_SetItem(obj_, key, fresh.get()) < 0 ? Ref() : fresh;
    }

    [[nodiscard]] bool reads_storage(PyObject* key) const noexcept {
        return access_ == Access::plain || (access_ == Access::reader && compares_quietly(key));
    }

    // The reader's `items()` walk: its keys in its own order, by the very
    // iterator its walk uses, each with `mapping[key]`.
    template <class Visit>
    __attribute__((noinline)) int for_each_reader_item(Visit& visit) const noexcept {
        Ref keys = reader_mapping_keys(obj_);
        if (!keys) {
            return visit_error;
        }
        iternextfunc next = Py_TYPE(keys.get())->tp_iternext;
        while (Ref key = Ref::steal(next(keys.get()))) {
            Ref value = getitem(key.get());
            if (!value) {
                return visit_error;
            }
            const int rc = visit(key.get(), value.get());
            if (rc != visit_next) {
                return rc;
            }
        }
        return PyErr_Occurred() ? visit_error : visit_next;
    }

    // The `items()` walk of any other mapping; out of line, so that the
    // frame of a plain dict's walk stays small at every level of a deep tree.
    template <class Visit>
    __attribute__((noinline)) int for_each_item(Visit& visit) const noexcept {
        Ref items = Ref::steal(PyObject_CallMethodNoArgs(obj_, names::items));
        Ref iter = items ? Ref::steal(PyObject_GetIter(items.get())) : Ref();
        if (!iter) {
            return visit_error;
        }
        while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
            Ref pair[2];
            if (!unpack(item.get(), pair)) {
                return visit_error;
            }
            const int rc = visit(pair[0].get(), pair[1].get());
            if (rc != visit_next) {
                return rc;
            }
        }
        return PyErr_Occurred() ? visit_error : visit_next;
    }

    PyObject* obj_;
    Access access_;
};

class Sequence {
  public:
    explicit Sequence(PyObject* obj) noexcept : obj_(obj), access_(sequence_access(obj)) {}

    [[nodiscard]] PyObject* get() const noexcept { return obj_; }

    // `item in sequence`: the same object or an equal one.  The reader's
    // sequence tests its items one by one exactly as a list does.
    int contains(PyObject* item) const noexcept {
        if (access_ == Access::reader) {
            return PyList_Type.tp_as_sequence->sq_contains(obj_, item);
        }
        return PySequence_Contains(obj_, item);
    }

    int append(PyObject* item) const noexcept {
        if (access_ == Access::plain) {
            return PyList_Append(obj_, item);
        }
        return Ref::steal(PyObject_CallMethodOneArg(obj_, names::append, item)) ? 0 : -1;
    }

    // `list(sequence)`: the items as they are now, held strongly.
    [[nodiscard]] Ref snapshot() const noexcept {
        if (access_ != Access::generic) {
            return Ref::steal(PyList_GetSlice(obj_, 0, PyList_GET_SIZE(obj_)));
        }
        return Ref::steal(PySequence_List(obj_));
    }

    // `for item in sequence`, with the same contract as Mapping::for_each.
    // The reader's sequence walks by index up to its current length.
    template <class Visit>
    int for_each(Visit&& visit) const noexcept {
        if (access_ != Access::generic) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj_); ++i) {
                Ref item = Ref::borrow(PyList_GET_ITEM(obj_, i));
                const int rc = visit(item.get());
                if (rc != visit_next) {
                    return rc;
                }
            }
            return visit_next;
        }
        Ref iter = Ref::steal(PyObject_GetIter(obj_));
        if (!iter) {
            return visit_error;
        }
        while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
            const int rc = visit(item.get());
            if (rc != visit_next) {
                return rc;
            }
        }
        return PyErr_Occurred() ? visit_error : visit_next;
    }

  private:
    PyObject* obj_;
    Access access_;
};

// `left == right` as a truth value; no identity shortcut, so NaN equals
// nothing, itself included.
int equal(PyObject* left, PyObject* right) noexcept {
    Ref result = Ref::steal(PyObject_RichCompare(left, right, Py_EQ));
    return result ? PyObject_IsTrue(result.get()) : -1;
}

struct Comparison {
    bool match = true;
    bool comparison = false;
    bool unique_this = false;
    bool unique_other = false;
};

// One direction of the equivalence scan: every scalar entry of `walked`
// against `other`.  Sets `unique` for a key that `other` lacks.
int compare_entries(const Mapping& walked, const Mapping& other, Comparison& flags,
                    bool& unique) noexcept {
    return walked.for_each([&](PyObject* key, PyObject* value) noexcept -> int {
        if (is_mapping(value) || is_sequence(value)) {
            return visit_next;
        }
        Ref other_value;
        const int present = other.lookup(key, other_value);
        if (present < 0) {
            return visit_error;
        }
        if (present == 0) {
            unique = true;
            return visit_next;
        }
        const int same = equal(value, other_value.get());
        if (same < 0) {
            return visit_error;
        }
        flags.comparison = true;
        if (same == 0) {
            flags.match = false;
        }
        return visit_next;
    });
}

// Whether every scalar entry of `mapping`, key and value, compares
// quietly, read from a storage that holds what its own operations give.
bool scalar_entries_quiet(const Mapping& mapping) noexcept {
    if (!mapping.read_from_storage()) {
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(mapping.get(), &pos, &key, &value)) {
        if (!is_mapping(value) && !is_sequence(value) &&
            (!compares_quietly(key) || !compares_quietly(value))) {
            return false;
        }
    }
    return true;
}

// 1 when `dest_item` describes the same object as `source_item`, 0 when
// not, -1 on error.  Both scans always run to the end, unless what is left
// of them can neither run code nor fail.
int equivalent(const Mapping& source_item, const Mapping& dest_item) noexcept {
    Comparison flags;
    if (compare_entries(source_item, dest_item, flags, flags.unique_this) < 0) {
        return -1;
    }
    // Unequal values already make the answer no: the scan back would only
    // look up and compare, which for such entries nobody can observe.
    if (!flags.match && scalar_entries_quiet(dest_item) && scalar_entries_quiet(source_item)) {
        return 0;
    }
    if (compare_entries(dest_item, source_item, flags, flags.unique_other) < 0) {
        return -1;
    }
    return flags.match && flags.comparison && !(flags.unique_this && flags.unique_other) ? 1 : 0;
}

int items_equivalent(PyObject* source_item, PyObject* dest_item) noexcept {
    return equivalent(Mapping(source_item), Mapping(dest_item));
}

// What every level of one call shares: the module namespace its nested
// calls are looked up in, the flag they pass on unchanged, and the last
// answers of those lookups, asked again whenever the namespace has
// changed since (KeptItem).  It also counts the lookups, its own and the
// batches', that may have run code of the user's: whatever relies on
// nothing having changed (the list index) stops once the count moves.
class Walk {
  public:
    Walk(PyObject* globals, PyObject* merge_list_items) noexcept
        : globals_(globals),
          merge_list_items_(merge_list_items),
          merge_dict_(globals, names::merge_dict),
          merge_list_item_(globals, names::merge_list_item) {}
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    [[nodiscard]] PyObject* globals() const noexcept { return globals_; }
    [[nodiscard]] PyObject* merge_list_items() const noexcept { return merge_list_items_; }

    // The module attributes, as a function body resolves a global name.
    Ref merge_dict_function() noexcept { return resolve(merge_dict_, names::merge_dict); }
    Ref merge_list_item_function() noexcept {
        return resolve(merge_list_item_, names::merge_list_item);
    }

    [[nodiscard]] std::uint64_t noisy_lookups() const noexcept { return noisy_lookups_; }
    void count_noisy_lookup() noexcept { ++noisy_lookups_; }

  private:
    // The namespace is asked once, as a function body asks it; a name it
    // lacks goes on to the builtins, whose keys nobody checked.
    Ref resolve(KeptItem& kept, PyObject* name) noexcept {
        if (!kept.applies()) {
            ++noisy_lookups_;
            return global_lookup(globals_, name);
        }
        PyObject* found = kept.find();
        if (!kept.quiet()) {
            ++noisy_lookups_;
        }
        if (found != nullptr) {
            return Ref::borrow(found);
        }
        if (PyErr_Occurred()) {
            return {};
        }
        ++noisy_lookups_;
        return builtins_lookup(name);
    }

    PyObject* globals_;
    PyObject* merge_list_items_;
    KeptItem merge_dict_;
    KeptItem merge_list_item_;
    std::uint64_t noisy_lookups_ = 0;
};

int merge_mapping(Walk& walk, PyObject* source, PyObject* destination) noexcept;
int merge_item(Walk& walk, PyObject* source_item, PyObject* destination) noexcept;

// `merge_dict(source, node, merge_list_items)` through the module attribute,
// for a `source` that is a mapping.  While the attribute is this
// namespace's own function, the body runs directly once `node` passes the
// one argument test left: exactly what the call would do.
__attribute__((always_inline)) inline int call_merge_dict(Walk& walk, PyObject* source,
                                                          PyObject* node) noexcept {
    Ref callee = walk.merge_dict_function();
    if (!callee) {
        return -1;
    }
    if (own_function_globals(callee.get(), merge_dict_spec) == walk.globals() && is_mapping(node)) {
        return merge_mapping(walk, source, node);
    }
    PyObject* args[] = {source, node, walk.merge_list_items()};
    return call_function(callee.get(), args, 3) ? 0 : -1;
}

// ---- the items of one source sequence ----------------------------------------------
//
// `merge_list_item(item, destination[key], merge_list_items)` for each item
// of the source sequence, in order, with the module attribute and then
// `destination[key]` looked up afresh for each (a plain dict that has not
// changed since gives its last answer again: see KeptItem).  A large batch
// of plain data goes through the list index instead of the scan, for as
// long as the index serves it and no lookup has run code of the user's.
class ItemBatch {
  public:
    ItemBatch(Walk& walk, const Mapping& destination, PyObject* key) noexcept
        : walk_(walk),
          destination_(destination),
          key_(key),
          target_(destination.get(), key),
          own_index_(items_equivalent) {}
    ~ItemBatch() {
        if (kept_ != nullptr) {
            kept_->drop(std::move(kept_index_));
            kept_->batch_ended();
        }
    }
    ItemBatch(const ItemBatch&) = delete;
    ItemBatch& operator=(const ItemBatch&) = delete;

    // `items` is a snapshot of the source sequence; `list` the sequence
    // the destination holds under the key now.
    int run(PyObject* list, PyObject* items) noexcept {
        // The index merges items, under a flag whose truth runs no code.
        if (walk_.merge_list_items() == Py_True && start_index(list, items) < 0) {
            return -1;
        }
        quiet_until_ = walk_.noisy_lookups();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(items, i));
            // The call's own order: the function's name, then its arguments.
            Ref callee = walk_.merge_list_item_function();
            Ref target = callee ? target_item() : Ref();
            if (!target) {
                return -1;
            }
            if (walk_.noisy_lookups() != quiet_until_) {
                index_->stop();
            }
            // The module's own function, resolving names where this walk does.
            const bool own =
                own_function_globals(callee.get(), merge_list_item_spec) == walk_.globals();
            if (own && index_->serving() && target.get() == index_->list()) {
                const int rc = merge_indexed(item.get());
                if (rc == index_error) {
                    return -1;
                }
                if (rc == index_done) {
                    continue;
                }
            }
            // The ordinary way may run any code: the index no longer holds.
            index_->stop();
            if (own && is_sequence(target.get())) {
                // the body, once `target` passes its one argument test
                if (merge_item(walk_, item.get(), target.get()) < 0) {
                    return -1;
                }
                continue;
            }
            PyObject* args[] = {item.get(), target.get(), walk_.merge_list_items()};
            if (!call_function(callee.get(), args, 3)) {
                return -1;
            }
        }
        if (kept_index_) {
            // the store decides whether it may serve the next batch
            index_ = &own_index_;
            kept_->give_back(std::move(kept_index_));
        }
        return 0;
    }

  private:
    // A load keeps the indexes of its lists from one file to the next: the
    // batch takes up its list's index, or builds one to keep.
    int start_index(PyObject* list, PyObject* items) noexcept {
        kept_ = KeptIndexes::current();
        if (kept_ != nullptr && !kept_->batch_started()) {
            kept_ = nullptr;
        }
        if (kept_ == nullptr) {
            return index_->start(destination_.get(), list, items);
        }
        kept_index_ = kept_->take(list);
        if (kept_index_) {
            index_ = kept_index_.get();
            const int resumed = index_->resume(destination_.get(), list, items);
            if (resumed != index_stale) {
                return resumed;
            }
            index_ = &own_index_;
            kept_->drop(std::move(kept_index_));
        }
        kept_index_.reset(new (std::nothrow) ListIndex(items_equivalent));
        if (!kept_index_) {
            return index_->start(destination_.get(), list, items);
        }
        kept_index_->defer_release();
        index_ = kept_index_.get();
        return index_->start(destination_.get(), list, items, true);
    }

    // `destination[key]`; a lookup that may have run code is counted.
    Ref target_item() noexcept {
        if (target_.applies()) {
            PyObject* found = target_.find();
            if (!target_.quiet()) {
                walk_.count_noisy_lookup();
            }
            // the reader's mapping may still find a key its storage lacks
            if (found != nullptr || PyErr_Occurred() || !target_.storage_only()) {
                return found_or_key_error(found, key_);
            }
        }
        walk_.count_noisy_lookup();
        return destination_.getitem(key_);
    }

    // What `merge_list_item(item, list, True)` does, with the index in
    // place of the scan.
    int merge_indexed(PyObject* item) noexcept {
        // merge_list_item's own level of depth
        const RecursionGuard guard(recursion_where);
        if (!guard.ok()) {
            return index_error;
        }
        Py_ssize_t at = ListIndex::none;
        const int found = index_->locate(item, at);
        if (found != index_done || at == ListIndex::present) {
            return found;
        }
        PyObject* list = index_->list();
        if (at == ListIndex::none) {
            // the reader's sequence appends through its own method
            if (Sequence(list).append(item) < 0) {
                return index_error;
            }
            return index_->appended(item) < 0 ? index_error : index_done;
        }
        if (!index_->holds(at)) {  // locate runs no code; checked all the same
            index_->stop();
            return index_declined;
        }
        Ref target = Ref::borrow(PyList_GET_ITEM(list, at));
        Ref added = Ref::steal(PyList_New(0));
        if (!added) {
            return index_error;
        }
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(item, &pos, &key, &value)) {
            const int present = PyDict_Contains(target.get(), key);
            if (present < 0 || (present == 0 && PyList_Append(added.get(), key) < 0)) {
                return index_error;
            }
        }
        Ref callee = walk_.merge_dict_function();
        if (!callee) {
            return index_error;
        }
        const bool own = own_function_globals(callee.get(), merge_dict_spec) == walk_.globals();
        // What the merge may replace or release must go quietly too.
        const bool quiet = own && walk_.noisy_lookups() == quiet_until_ &&
                           index_->ready_to_merge(at) == index_done;
        if (!quiet) {
            // The lookup may have run code, or someone else's merge_dict
            // may do anything, or the item holds what may: the item found
            // stays the one merged into, as the scan had found it, and the
            // index stops.
            index_->stop();
            if (own) {
                return merge_mapping(walk_, item, target.get()) < 0 ? index_error : index_done;
            }
            PyObject* args[] = {item, target.get(), walk_.merge_list_items()};
            return call_function(callee.get(), args, 3) ? index_done : index_error;
        }
        if (merge_mapping(walk_, item, target.get()) < 0) {
            return index_error;
        }
        if (walk_.noisy_lookups() != quiet_until_) {
            index_->stop();  // a lookup below the item ran code
            return index_done;
        }
        return index_->merged(at, added.get()) < 0 ? index_error : index_done;
    }

    Walk& walk_;
    const Mapping& destination_;
    PyObject* key_;
    KeptItem target_;  // destination[key]
    ListIndex own_index_;
    KeptIndexes* kept_ = nullptr;            // the load's, if any
    std::unique_ptr<ListIndex> kept_index_;  // taken from them, or to give them
    ListIndex* index_ = &own_index_;
    std::uint64_t quiet_until_ = 0;  // the walk's count of noisy lookups when the batch began
};

// A source sequence under `key`.  Kept out of merge_entry, whose frame
// every level of a deep tree puts on the stack: a batch is large.
__attribute__((noinline)) int merge_sequence_entry(Walk& walk, const Mapping& destination,
                                                   PyObject* key, PyObject* value) noexcept {
    Ref existing;
    const int present = destination.lookup(key, existing);
    if (present <= 0) {
        return present < 0 ? -1 : destination.set(key, value);
    }
    if (!is_sequence(existing.get())) {
        return 0;
    }
    // A snapshot, so that a sequence merged into itself ends.
    Ref items = Sequence(value).snapshot();
    if (!items) {
        return -1;
    }
    ItemBatch batch(walk, destination, key);
    return batch.run(existing.get(), items.get());
}

__attribute__((always_inline)) inline int merge_entry(Walk& walk, const Mapping& destination,
                                                      PyObject* key, PyObject* value) noexcept {
    if (is_mapping(value)) {
        Ref node = destination.setdefault_mapping(key);
        if (!node) {
            return -1;
        }
        if (node.get() == Py_None) {
            return destination.set(key, value);
        }
        return call_merge_dict(walk, value, node.get());
    }
    if (is_sequence(value)) {
        return merge_sequence_entry(walk, destination, key, value);
    }
    return destination.set(key, value);
}

// A plain dict merged into an empty plain dict, with no mapping among its
// values, ends as `destination.update(source)` would: every key new, every
// value stored as it is, in source order.  The update copies the source's
// table instead of inserting key by key; with exact keys, whose hashing
// runs no code, nothing else can tell the two apart.
bool merges_as_update(PyObject* source, PyObject* destination) noexcept {
    if (!PyDict_CheckExact(source) || !PyDict_CheckExact(destination) ||
        PyDict_GET_SIZE(destination) != 0 || source == destination) {
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(source, &pos, &key, &value)) {
        if (is_mapping(value) || !is_exact_scalar(key)) {
            return false;
        }
    }
    return true;
}

// One level of merge_dict's body: `source` into `destination`, both
// mappings.  0, or -1 with an exception set.
int merge_mapping(Walk& walk, PyObject* source_obj, PyObject* destination_obj) noexcept {
    const RecursionGuard guard(recursion_where);
    if (!guard.ok()) {
        return -1;
    }
    const Mapping source(source_obj);
    const Mapping destination(destination_obj);
    const int non_empty = source.truth();
    if (non_empty <= 0) {
        return non_empty;
    }
    if (merges_as_update(source_obj, destination_obj)) {
        return PyDict_Update(destination_obj, source_obj);
    }
    return source.for_each([&](PyObject* key, PyObject* value) noexcept -> int {
        return merge_entry(walk, destination, key, value) < 0 ? visit_error : visit_next;
    }) < 0
               ? -1
               : 0;
}

PyObject* merge_dict(PyObject* globals, PyObject* const* args) noexcept {
    Walk walk(globals, args[2]);
    return merge_mapping(walk, args[0], args[1]) < 0 ? nullptr : Py_NewRef(args[1]);
}

// merge_list_item's body: `source_item` into the sequence `destination_obj`.
// 0, or -1 with an exception set.
int merge_item(Walk& walk, PyObject* source_item, PyObject* destination_obj) noexcept {
    const RecursionGuard guard(recursion_where);
    if (!guard.ok()) {
        return -1;
    }
    const Sequence destination(destination_obj);
    bool by_equivalence = false;
    if (is_mapping(source_item)) {
        const int enabled = PyObject_IsTrue(walk.merge_list_items());
        if (enabled < 0) {
            return -1;
        }
        by_equivalence = enabled != 0;
    }
    if (by_equivalence) {
        const Mapping source(source_item);
        const int found = destination.for_each([&](PyObject* dest_item) noexcept -> int {
            // Only a mapping can describe the same object; anything else in
            // a mixed list is passed over.
            if (!is_mapping(dest_item)) {
                return visit_next;
            }
            const int same = equivalent(source, Mapping(dest_item));
            if (same <= 0) {
                return same;
            }
            return call_merge_dict(walk, source_item, dest_item) < 0 ? visit_error : visit_stop;
        });
        if (found != visit_next) {
            return found == visit_stop ? 0 : -1;
        }
    } else {
        const int present = destination.contains(source_item);
        if (present != 0) {
            return present < 0 ? -1 : 0;
        }
    }
    return destination.append(source_item);
}

PyObject* merge_list_item(PyObject* globals, PyObject* const* args) noexcept {
    Walk walk(globals, args[2]);
    if (merge_item(walk, args[0], args[1]) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const Param merge_list_item_params[] = {
    {"source_item", "Any", ArgKind::any},
    {"destination", "List[Any]", ArgKind::list},
    {"merge_list_items", "bool", ArgKind::any},
};

const Param merge_dict_params[] = {
    {"source", "Dict[Any, Any]", ArgKind::dict},
    {"destination", "Dict[Any, Any]", ArgKind::dict},
    {"merge_list_items", "bool", ArgKind::any},
};

}  // namespace

const FunctionSpec merge_list_item_spec = {
    "merge_list_item",
    "merge_list_item",
    "Merge item into list.",
    merge_list_item_params,
    3,
    2,
    "None",
    merge_list_item,
};

const FunctionSpec merge_dict_spec = {
    "merge_dict",
    "merge_dict",
    "Merge two nested dict/list structures.",
    merge_dict_params,
    3,
    2,
    "Dict[Any, Any]",
    merge_dict,
};

}  // namespace tolvek
