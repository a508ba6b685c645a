// Fast paths decided once per exact class: a plan serves while neither the class nor a
// base changes (one PyType_Watch watcher) and the class lives (a weak reference); both only
// mark plans stale, released at the table's next use, never inside the notification.
//
// Compute a plan from the class alone (never one object or a module global), keep plain
// values and strong references, and send what it does not decide the plain Python path.
// Keep a decision rather than an object that refers back to the class (a method using
// super()), which would keep the class alive.
//
//     static TypePlans<Plan, 8> plans;                          // a static: never destroyed
//     Plan p = plans.get(Py_TYPE(obj), [&] { return plan_of(Py_TYPE(obj)); });
#pragma once

#include "support/cpython_compat.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace vsg {

namespace py = pybind11;

// _PyType_Lookup in public API (PyType_GetDict, PyDict_GetItemRef): what the MRO holds
// for `name`, a strong reference, or empty. No cache: a plan keeps what it needs.
py::object lookup_in_type(PyTypeObject *type, PyObject *name);

namespace type_plan_detail {

// A class the package's type watcher follows.
struct Followed {
    PyTypeObject *type;     // borrowed: the weak reference says when the class is freed
    std::uint64_t stamp;    // changes whenever the class or a base changes, or it is freed
};

// Counts the changes and frees reported so far: a table with plans older than the last
// one looks for stale plans before it answers.
extern std::uint64_t g_changes;

// The record of `type`, watched from now on (its version tag assigned, so its next change
// is reported); null where it cannot be followed: keep nothing then. Sets no error.
Followed *follow(PyTypeObject *type) noexcept;

}  // namespace type_plan_detail

// Plans (copyable values) for up to N classes (a power of two), keyed by the exact class
// and K further objects compared by identity and held as strong references. A static: no
// destructor.
template <typename Plan, std::size_t N, std::size_t K = 0>
class TypePlans {
    static_assert(N > 0 && (N & (N - 1)) == 0, "N must be a power of two");
    static constexpr std::size_t kWays = N < 4 ? N : 4;  // entries a key may take
    using Keys = std::array<PyObject *, K>;

  public:
    constexpr TypePlans() = default;

    // The plan of `type`, made by `make()` where none is current (`make` may run Python
    // code; a class it changes gets its plan made again next time).
    template <typename Make>
        requires(K == 0)
    Plan get(PyTypeObject *type, Make &&make) {
        return find_or_make(type, Keys{}, make);
    }

    // The same for the plan of `type` and the objects `keys`.
    template <typename Make>
    Plan get(PyTypeObject *type, const Keys &keys, Make &&make) {
        return find_or_make(type, keys, make);
    }

  private:
    struct Entry {
        PyTypeObject *type = nullptr;  // null: a free entry
        Keys keys{};                   // strong references
        type_plan_detail::Followed *followed = nullptr;
        std::uint64_t stamp = 0;
        Plan plan{};
    };

    // (A loop: std::array's == becomes a call of memcmp.)
    static bool same_keys(const Keys &a, const Keys &b) {
        for (std::size_t i = 0; i < K; ++i) {
            if (a[i] != b[i]) return false;
        }
        return true;
    }

    static std::size_t home_of(PyTypeObject *type, const Keys &keys) {
        auto h = reinterpret_cast<std::uintptr_t>(type);
        for (PyObject *k : keys) h = (h ^ reinterpret_cast<std::uintptr_t>(k)) * 0x9e3779b97f4a7c15u;
        return static_cast<std::size_t>((h >> 4) ^ (h >> 13));
    }

    template <typename Make>
    Plan find_or_make(PyTypeObject *type, const Keys &keys, Make &make) {
        const std::size_t home = home_of(type, keys);
        if (entries_) {
            // Once the stale plans are released every plan left is current (releasing
            // may run Python code that changes a class again).
            while (swept_ != type_plan_detail::g_changes) sweep();
            for (std::size_t i = 0; i < kWays; ++i) {
                const Entry &e = entries_[(home + i) & (N - 1)];
                if (e.type == type && same_keys(e.keys, keys)) return e.plan;
            }
        }
        type_plan_detail::Followed *followed = type_plan_detail::follow(type);
        const std::uint64_t stamp = followed ? followed->stamp : 0;
        Plan plan = make();
        // (Not kept where the class changed while it was made.)
        if (followed && followed->stamp == stamp) keep(home, type, keys, followed, stamp, plan);
        return plan;
    }

    // What entries gave up: released once the table is whole again, since releasing may
    // run Python code (a finaliser) that uses the table.
    struct Released {
        std::vector<PyObject *> refs;
        std::vector<Plan> plans;
        void take(Entry &e) {
            for (PyObject *k : e.keys) refs.push_back(k);
            if constexpr (!std::is_trivially_destructible_v<Plan>) plans.push_back(std::move(e.plan));
            e = Entry{};
        }
        ~Released() {
            plans.clear();
            for (PyObject *o : refs) Py_XDECREF(o);
        }
    };

    void sweep() {
        swept_ = type_plan_detail::g_changes;
        Released released;
        for (std::size_t i = 0; i < N; ++i) {
            Entry &e = entries_[i];
            if (e.type && e.followed->stamp != e.stamp) released.take(e);
        }
    }

    void keep(std::size_t home, PyTypeObject *type, const Keys &keys, type_plan_detail::Followed *followed,
              std::uint64_t stamp, const Plan &plan) {
        if (!entries_) entries_ = new Entry[N];  // never freed: see the class comment
        // The entry of the same key, else a free or stale one, else the next in turn.
        Entry *slot = nullptr;
        for (std::size_t i = 0; i < kWays && !slot; ++i) {
            Entry &e = entries_[(home + i) & (N - 1)];
            if (e.type == type && same_keys(e.keys, keys)) slot = &e;
        }
        for (std::size_t i = 0; i < kWays && !slot; ++i) {
            Entry &e = entries_[(home + i) & (N - 1)];
            if (!e.type || e.followed->stamp != e.stamp) slot = &e;
        }
        if (!slot) slot = &entries_[(home + (turn_++ % kWays)) & (N - 1)];
        Released released;
        if (slot->type) released.take(*slot);
        Keys held = keys;
        for (PyObject *k : held) Py_XINCREF(k);
        *slot = Entry{type, held, followed, stamp, plan};
    }

    Entry *entries_ = nullptr;
    std::uint64_t swept_ = 0;
    std::size_t turn_ = 0;
};

}  // namespace vsg
