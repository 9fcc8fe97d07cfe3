// The list index: where each item of a batch goes in the list it is
// merged into, found by lookups instead of a scan of the list per item.
//
// Merging N mapping items into a list of N items scans the list once per
// item: N * N comparisons.  The index answers the same questions as the
// scan (the first equivalent mapping item; whether an equal item is
// present) in about constant time, and gives the answer the scan gives.
//
// Its contract: it serves a batch only when everything the batch compares,
// replaces or releases is of the exact built-in types all the way down:
// `dict`, `list`, `str`, `int`, `float`, `bool` and None, no subclass of any
// of them.  Such objects run no code of the user's when compared, hashed or
// released, and take no weak references; containers below an item are
// referred to by their parent alone, so a merge into one item changes no
// other item and not the mapping holding the list.  All of this is checked
// once, when the batch starts; while the index serves it, the collector
// stays paused (a collection runs finalizers), the index holds every item it
// knows, and it confirms each answer against the list before trusting it.
// At the first thing outside the contract it declines, for the rest of the
// batch, and the caller goes the ordinary way.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

#include "ref.h"

namespace tolvek {

// Every call below answers the same way: index_done (the answer is set),
// index_declined (the caller goes the ordinary way, and keeps to it for the
// rest of the batch), or index_error (an exception is set).
constexpr int index_done = 1;
constexpr int index_declined = 0;
constexpr int index_error = -1;

// The rules' equivalence test of two mapping items: 1, 0, or -1 with an
// exception set.  The index narrows the candidates; this decides.
using EquivalenceTest = int (*)(PyObject* source_item, PyObject* dest_item);

class ListIndex {
  public:
    // Where `locate` found a place for an item.
    static constexpr Py_ssize_t present = -1;  // an equal item is there already
    static constexpr Py_ssize_t none = -2;     // nothing equivalent: append it

    explicit ListIndex(EquivalenceTest equivalent) noexcept : equivalent_(equivalent) {}
    ~ListIndex() { stop(); }
    ListIndex(const ListIndex&) = delete;
    ListIndex& operator=(const ListIndex&) = delete;

    // Takes on the batch of `items` (an exact list) to be merged one by one
    // into `list`, the value of `parent` under some key: checks the
    // contract and, when the batch is large enough to be worth it, builds
    // the index and pauses the collector.
    int start(PyObject* parent, PyObject* list, PyObject* items) noexcept;

    [[nodiscard]] bool serving() const noexcept { return static_cast<bool>(list_); }
    [[nodiscard]] PyObject* list() const noexcept { return list_.get(); }

    // Off for the rest of the batch; the collector runs again.
    void stop() noexcept;

    // Sets `at` to the position of the first item equivalent to the
    // mapping `item`, or to `present` or `none`.
    int locate(PyObject* item, Py_ssize_t& at) noexcept;

    // After `item` was appended to the list.
    int appended(PyObject* item) noexcept;

    // After an item was merged into the one at `at`: `added` (a list)
    // holds the keys that were new to it.
    int merged(Py_ssize_t at, PyObject* added) noexcept;

  private:
    // What the index knows of one key: how many mapping items have it, and
    // the positions of those items by the scalar value they hold.
    struct Slot {
        Ref key;
        Py_ssize_t count;
        Ref by_value;  // value -> a position, or a list of them ascending
        bool filed;    // by_value is filled in (on first use)
    };

    [[nodiscard]] bool consistent() const noexcept;
    [[nodiscard]] bool confirmed(Py_ssize_t at) const noexcept;
    int add(PyObject* item, Py_ssize_t position) noexcept;
    int add_entry(PyObject* key, PyObject* value, Py_ssize_t position) noexcept;
    Py_ssize_t slot_of(PyObject* key) const noexcept;
    Py_ssize_t new_slot(PyObject* key) noexcept;
    int file_values(Py_ssize_t slot) noexcept;
    int file_value(Py_ssize_t slot, PyObject* value, Py_ssize_t position) noexcept;
    int check_candidate(PyObject* item, Py_ssize_t at, Py_ssize_t& found) noexcept;

    EquivalenceTest equivalent_;
    Ref list_;                 // the list served; empty when not serving
    std::vector<Ref> items_;   // the list's items, as the index knows them
    Ref keys_;                 // key -> its slot's number
    std::vector<Slot> slots_;  // by number
    Ref scalars_;              // the scalar items, as a set
    Py_ssize_t mappings_ = 0;  // how many items are mappings
    bool collector_paused_ = false;
};

}  // namespace tolvek
