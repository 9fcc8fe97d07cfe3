// The list index: where each item of a batch goes in the list it is
// merged into, found by lookups instead of a scan of the list per item.
//
// Merging N mapping items into a list of N items scans the list once per
// item: N * N comparisons.  The index answers the same questions as the
// scan (the first equivalent mapping item; whether an equal item is
// present) in about constant time, and gives the answer the scan gives.
//
// Its contract: it serves a batch only when everything the batch compares,
// replaces or releases, and everything the scan would have compared, runs
// no code of the user's: plain dicts and lists, the reader's own containers
// while they read as at start-up, and scalars that compare quietly (see
// list_index.cpp for the exact terms).  Containers below an item are
// referred to by their parent alone, so a merge into one item changes no
// other item and not the mapping holding the list.  All of this is checked
// when the batch starts; while the index serves it, the collector stays
// paused (a collection runs finalizers), the index holds every item it
// knows, and it confirms each answer against the list before trusting it.
// At the first thing outside the contract it declines, for the rest of the
// batch, and the caller goes the ordinary way.
//
// A load merges file after file into the same lists, a batch per file.
// Between those batches the index may be kept (KeptIndexes) instead of
// built again: the next batch on the same list takes it up only after
// confirming, item by item, that the list and every mapping item in it
// are as the index left them (each dict's version tag moves with every
// change to it) and that everything in them still compares quietly.  That
// costs a few reads per item where building costs a walk of every entry.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ref.h"

namespace tolvek {

// Every call below answers the same way: index_done (the answer is set),
// index_declined (the caller goes the ordinary way, and keeps to it for the
// rest of the batch), or index_error (an exception is set).
constexpr int index_done = 1;
constexpr int index_declined = 0;
constexpr int index_error = -1;
// From `resume` alone: the kept index no longer holds; build a new one.
constexpr int index_stale = 2;

// The rules' equivalence test of two mapping items: 1, 0, or -1 with an
// exception set.  The index narrows the candidates; this decides.
using EquivalenceTest = int (*)(PyObject* source_item, PyObject* dest_item);

class ContractCheck;  // list_index.cpp
struct Tops;          // list_index.cpp

// Objects by identity: open addressing over a table at most half full.
// Only insertions, lookups and clearing.
class PointerSet {
  public:
    [[nodiscard]] bool contains(PyObject* obj) const noexcept;
    void reserve(std::size_t count);  // may throw std::bad_alloc
    void insert(PyObject* obj);       // may throw std::bad_alloc
    void clear() noexcept {
        table_.clear();
        count_ = 0;
    }

  private:
    [[nodiscard]] std::size_t first_slot(PyObject* obj) const noexcept;
    void place(PyObject* obj) noexcept;

    std::vector<PyObject*> table_;  // empty, or a power of two long
    std::size_t count_ = 0;
};

class ListIndex {
  public:
    // Where `locate` found a place for an item.
    static constexpr Py_ssize_t present = -1;  // an equal item is there already
    static constexpr Py_ssize_t none = -2;     // nothing equivalent: append it

    explicit ListIndex(EquivalenceTest equivalent) noexcept : equivalent_(equivalent) {}
    ~ListIndex() {
        stop();
        release();
    }
    ListIndex(const ListIndex&) = delete;
    ListIndex& operator=(const ListIndex&) = delete;

    // Takes on the batch of `items` (an exact list) to be merged one by one
    // into `list`, the value of `parent` under some key: checks the
    // contract and, when the batch is large enough to be worth it, builds
    // the index and pauses the collector.  `keeping`: the index may be kept
    // for later batches, which makes building it worth more.
    int start(PyObject* parent, PyObject* list, PyObject* items, bool keeping = false) noexcept;

    // As start, on an index kept from an earlier batch on `list`: takes it
    // up when the list and its items are as the index left them, and
    // answers index_stale when they are not.
    int resume(PyObject* parent, PyObject* list, PyObject* items) noexcept;

    [[nodiscard]] bool serving() const noexcept { return serving_; }
    [[nodiscard]] PyObject* list() const noexcept { return list_.get(); }

    // Still serving, and the item the index knows at `at` is still there.
    [[nodiscard]] bool holds(Py_ssize_t at) const noexcept { return serving_ && confirmed(at); }

    // Anything to release.
    [[nodiscard]] bool holds_objects() const noexcept {
        return list_ || keys_ || scalars_ || !items_.empty();
    }

    // Off for the rest of the batch; the collector runs again.  What the
    // index holds goes too, unless its release is deferred.
    void stop() noexcept;

    // What a kept index holds may have changed since it was checked, so
    // its release may run code: its owner releases it where no other index
    // is serving (KeptIndexes), never in the middle of a batch.
    void defer_release() noexcept { defer_release_ = true; }

    // At the end of a batch: true when the index is still serving and the
    // items it did not merge into are unchanged, so that a later batch may
    // take it up; the collector runs again either way.  Otherwise it stops.
    bool suspend() noexcept;

    // Sets `at` to the position of the first item equivalent to the
    // mapping `item`, or to `present` or `none`.
    int locate(PyObject* item, Py_ssize_t& at) noexcept;

    // Before an item is merged into the one at `at`: done when everything
    // the merge may replace or release goes quietly, declined otherwise.
    int ready_to_merge(Py_ssize_t at) noexcept;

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

    // How an item is checked again when a kept index is taken up.
    enum class Shape : std::uint8_t {
        scalar,   // compares quietly
        mapping,  // its version tag, and what the scan compares in it
        list,     // a plain list, compared whole: checked in full
    };

    // One item of the list, as the index knows it.
    struct Known {
        Ref item;
        std::uint64_t version;  // a mapping's version tag when last read
        Shape shape;
        bool touched;    // appended or merged into in this batch
        bool releasing;  // checked in this batch for what a merge releases

        [[nodiscard]] bool mapping() const noexcept { return shape == Shape::mapping; }
    };

    friend struct Tops;

    void end_batch() noexcept;
    void release() noexcept;
    void know(PyObject* item, bool touched);          // may throw std::bad_alloc
    [[nodiscard]] bool is_item(PyObject* obj) const;  // may throw std::bad_alloc
    void note_batch(PyObject* items);
    int begin(PyObject* items, Py_ssize_t& budget) noexcept;
    [[nodiscard]] bool still_known(std::size_t at, ContractCheck& check) noexcept;
    [[nodiscard]] bool kept_keys_quiet() const noexcept;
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
    bool serving_ = false;
    bool defer_release_ = false;
    Ref list_;                             // the list known
    PyObject* parent_ = nullptr;           // the mapping holding it, in this batch
    std::vector<Known> items_;             // the list's items, as the index knows them
    mutable PointerSet item_set_;          // the same items, for the checks below them,
    mutable bool item_set_ready_ = false;  // made on first use: plain items need none
    std::vector<PyObject*> batch_;         // this batch's items, sorted
    Ref keys_;                             // key -> its slot's number
    std::vector<Slot> slots_;              // by number
    Ref scalars_;                          // the scalar items, as a set
    Py_ssize_t mappings_ = 0;              // how many items are mappings
    bool collector_paused_ = false;
};

// The indexes kept between the batches of one load, each with the list it
// serves.  A batch takes its list's index out while it runs, so that a
// batch nested in it (a merge_dict of the user's may merge into the same
// list) builds its own, and gives it back at its end.
class KeptIndexes {
  public:
    KeptIndexes() noexcept = default;
    ~KeptIndexes() = default;
    KeptIndexes(const KeptIndexes&) = delete;
    KeptIndexes& operator=(const KeptIndexes&) = delete;

    // Those of the load running in this thread, or null.
    static KeptIndexes* current() noexcept;

    // Around every batch that uses them: false when they cannot serve it.
    // Indexes dropped meanwhile are released once no batch runs.
    bool batch_started() noexcept;
    void batch_ended() noexcept;

    // The index kept for `list`, taken out; null when there is none.
    std::unique_ptr<ListIndex> take(PyObject* list) noexcept;

    // Keeps `index` when it may serve a later batch; drops it otherwise.
    void give_back(std::unique_ptr<ListIndex> index) noexcept;

    // Drops `index`.
    void drop(std::unique_ptr<ListIndex> index) noexcept;

    // Makes `kept` the current ones for its lifetime.
    class Scope {
      public:
        explicit Scope(KeptIndexes& kept) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        KeptIndexes* previous_;
    };

  private:
    std::vector<std::unique_ptr<ListIndex>> kept_;
    std::vector<std::unique_ptr<ListIndex>> dropped_;  // to release once no batch runs
    int running_ = 0;                                  // batches using them now
};

}  // namespace tolvek
