// The entries of the export's documents: each one what the object's to_json() gives, made
// directly for the package's classes that keep the base's methods.
#include "velmarin_sequence_generator/sequence/sequence_export_internal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "support/interop.hpp"
#include "support/type_plan.hpp"
#include "velmarin_sequence_generator/base/jsonexportable.hpp"
#include "velmarin_sequence_generator/parameter/parameter.hpp"

namespace vsg::exporting {
namespace {

// ---- document entries -----------------------------------------------------------------

// New dicts of one fixed list of keys, in order: copies (PyDict_Copy) of a template dict
// whose values are then replaced in place. Where the keys are distinct text, the template is
// the instance __dict__ of an object of a class of its own: a split-table dict, whose copies
// share the class's keys and hold only their values. Other keys are inserted one by one.
class EntryTemplate {
  public:
    static constexpr Py_ssize_t kMaxKeys = 32;

    // Keeps the keys `keys[0..n)` (n <= kMaxKeys); false with an error set on failure.
    bool take(PyObject *const *keys, Py_ssize_t n) {
        template_ = py::object();
        last_ = py::object();
        keys_ = {};
        count_ = n;
        for (Py_ssize_t i = 0; i < n; ++i) keys_[i] = borrow(keys[i]);
        try {
            template_ = template_for(keys, n);
        } catch (py::error_already_set &e) {
            e.restore();
            count_ = -1;
            return false;
        }
        if (template_) {
            // The template's own key objects: found by identity in its table.
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            for (Py_ssize_t i = 0; PyDict_Next(template_.ptr(), &pos, &key, &value); ++i) keys_[i] = borrow(key);
        }
        return true;
    }

    bool empty() const { return count_ < 0; }

    // A new dict of the keys with `values[0..n)` (borrowed); null with an error set on failure.
    // A copy of the dict made last, where it is kept, with only the values that differ set:
    // entries of one family share many values (their type, flags, None).
    PyObject *make(PyObject *const *values) {
        PyObject *from = last_ ? last_.ptr() : template_.ptr();
        PyObject *d = from ? PyDict_Copy(from) : PyDict_New();
        if (!d) return nullptr;
        for (Py_ssize_t i = 0; i < count_; ++i) {
            if (last_ && values[i] == last_values_[i]) continue;
            if (PyDict_SetItem(d, keys_[i].ptr(), values[i]) < 0) {
                Py_DECREF(d);
                last_ = py::object();
                return nullptr;
            }
        }
        if (template_) {
            // (The new dict holds each value: the pointers stay valid while it is kept.)
            last_ = borrow(d);
            std::copy(values, values + count_, last_values_.begin());
        }
        return d;
    }

    // Drops the dict made last: it may have been changed since (script code may have run).
    void forget_last() { last_ = py::object(); }

  private:
    // The template dict of these keys, kept for the process (making one makes a class), or
    // null where the keys are not distinct text.
    static py::object template_for(PyObject *const *keys, Py_ssize_t n) {
        if (n <= 0) return {};
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!PyUnicode_CheckExact(keys[i])) return {};
            for (Py_ssize_t j = 0; j < i; ++j) {
                if (PyUnicode_Compare(keys[i], keys[j]) == 0) return {};
            }
        }
        static auto *kept = new std::vector<std::pair<std::vector<py::object>, py::object>>();
        for (const auto &[kept_keys, dict] : *kept) {
            bool same = static_cast<Py_ssize_t>(kept_keys.size()) == n;
            for (Py_ssize_t i = 0; same && i < n; ++i)
                same = kept_keys[i].ptr() == keys[i] || PyUnicode_Compare(kept_keys[i].ptr(), keys[i]) == 0;
            if (same) return dict;
        }
        py::object dict = made_template(keys, n);
        if (kept->size() < 64) {
            std::vector<py::object> held;
            for (Py_ssize_t i = 0; i < n; ++i) held.push_back(borrow(keys[i]));
            kept->emplace_back(std::move(held), dict);
        }
        return dict;
    }

    // The first object of a new class puts the keys into the class's shared keys; CPython
    // sizes the values of each later object from its predecessors, down to the keys and one
    // more: the last object's dict, and every copy of it, has just that room. Null where the
    // dict is not the keys in order.
    static py::object made_template(PyObject *const *keys, Py_ssize_t n) {
        py::object cls = checked(PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s()N",
                                                       "_DocumentEntry", PyDict_New()));
        constexpr int kObjects = 40;
        py::object obj;
        for (int made = 0; made < kObjects; ++made) {
            obj = checked(PyObject_CallNoArgs(cls.ptr()));
            if (made != 0 && made != kObjects - 1) continue;
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (PyObject_SetAttr(obj.ptr(), keys[i], Py_None) < 0) throw py::error_already_set();
            }
        }
        py::object attributes = checked(PyObject_GenericGetDict(obj.ptr(), nullptr));
        py::object dict = checked(PyDict_Copy(attributes.ptr()));
        if (PyDict_GET_SIZE(dict.ptr()) != n) return {};
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        for (Py_ssize_t i = 0; PyDict_Next(dict.ptr(), &pos, &key, &value); ++i) {
            if (value != Py_None || PyUnicode_Compare(key, keys[i]) != 0) return {};
        }
        return dict;
    }

    py::object template_;  // null: the keys are inserted into a new dict
    // The dict made last and its values (held by it), while no script code can have run since.
    py::object last_;
    std::array<PyObject *, kMaxKeys> last_values_{};
    std::array<py::object, kMaxKeys> keys_;   // the keys set by make
    Py_ssize_t count_ = -1;
};

// The entries of one export, each what obj.to_json() gives: made here where the class keeps
// the base's to_json and get_content and its content is a package class's or the parameters'
// pair, else called. The form (debug or plain) and each class's content keys are read again
// after any script code may have run.
class EntryBuilder {
  public:

    py::object entry(py::handle obj) {
        Plan *plan = plan_for(Py_TYPE(obj.ptr()));
        JSONexportable *x = nullptr;
        if (plan && no_own_attributes(obj, *plan)) x = plan->derived ? exportable_in(obj) : exportable_of(obj);
        if (x && x->idx && x->name && PyLong_CheckExact(x->idx.ptr()) && PyUnicode_CheckExact(x->name.ptr()))
            return made(obj, *plan, *x);
        fresh_ = false;
        return to_json_of(obj);
    }

    // Script code may have run since the last entry: the form and the content keys are read again.
    void forget() { fresh_ = false; }

  private:
    enum Content { kDirect, kParameterPair };
    // How a class's entries are made, decided once per class (type_plan.hpp).
    struct ClassPlan {
        bool fast = false;
        bool has_dict = false;  // instances may have a __dict__
        Content content = kDirect;
        bool derived = false;   // the class derives from the exportable base
    };
    // A class met in this export: its plan, and what the export keeps for it.
    struct Plan : ClassPlan {
        py::object type;  // the class (a strong reference)
        py::object keys;  // while fresh_
        // The entries' template: the keys in order ("name" first in the debug form).
        EntryTemplate shape;
        PyObject *shape_of = nullptr;  // the keys tuple (borrowed, while `keys` holds it) the template was taken for
        bool shape_debug = false;
    };

    static ClassPlan class_plan(PyTypeObject *t) {
        ClassPlan plan;
        plan.has_dict = t->tp_dictoffset != 0 || (t->tp_flags & Py_TPFLAGS_MANAGED_DICT) != 0;
        plan.derived = PyType_IsSubtype(t, reinterpret_cast<PyTypeObject *>(exportable_type().ptr())) != 0;
        // A method found on the class, unless the instance __dict__ shadows it (instances
        // with inline values would have to make their dict to tell).
        bool plain = t->tp_getattro == PyObject_GenericGetAttr && !(t->tp_flags & Py_TPFLAGS_INLINE_VALUES);
        auto finds = [t](py::handle name, PyObject *fn) { return fn && lookup_in_type(t, name.ptr()).ptr() == fn; };
        if (plain && finds(VSG_NAME("to_json"), own_to_json_function().ptr()) &&
            finds(VSG_NAME("get_content"), own_get_content_function().ptr())) {
            const auto &bases = py::detail::all_type_info(t);
            if (bases.size() == 1 && bases.front()->type == t) {
                plan.fast = true;  // a package class: its C++ content, as get_content takes it
            } else if (finds(VSG_NAME("content_k"), g_parameter_keys_fn) &&
                       finds(VSG_NAME("content_v"), g_parameter_values_fn)) {
                plan.fast = true;
                plan.content = kParameterPair;
            }
        }
        return plan;
    }

    // How entries of `t` are made; null when they are called.
    Plan *plan_for(PyTypeObject *t) {
        // A registry holds one family: the plan of the object before, while no script code ran.
        if (fresh_ && last_plan_ < plans_.size() && plans_[last_plan_].type.ptr() == reinterpret_cast<PyObject *>(t))
            return &plans_[last_plan_];
        static TypePlans<ClassPlan, 16> class_plans;
        ClassPlan decided = class_plans.get(t, [t] { return class_plan(t); });
        if (!decided.fast) return nullptr;
        Plan *plan = nullptr;
        for (std::size_t i = 0; i < plans_.size() && !plan; ++i) {
            if (plans_[i].type.ptr() == reinterpret_cast<PyObject *>(t)) {
                last_plan_ = i;
                plan = &plans_[i];
            }
        }
        if (!plan) {
            plans_.emplace_back();
            last_plan_ = plans_.size() - 1;
            plan = &plans_.back();
            plan->type = borrow(reinterpret_cast<PyObject *>(t));
        }
        static_cast<ClassPlan &>(*plan) = decided;
        return plan;
    }

    // An instance whose __dict__ is empty or not yet made shadows no method of its class.
    static bool no_own_attributes(py::handle obj, const Plan &plan) {
        return !plan.has_dict || !has_own_attributes(obj);
    }

    py::object made(py::handle obj, Plan &plan, JSONexportable &x) {
        if (!fresh_) {
            debug_ = debug_forms_in_force();
            for (Plan &p : plans_) {
                p.keys = py::object();
                p.shape_of = nullptr;
                p.shape.forget_last();
            }
            for (EntryTemplate &pair : pair_) pair.forget_last();
            fresh_ = true;
        }
        py::object name;
        if (debug_) {
            require_document_name(obj, x.name);
            name = debug_name(x.idx, x.name);
        }
        if (plan.content == kParameterPair) {
            // The parameters' content is the one pair ("value", value): no tuples between.
            EntryTemplate &pair = pair_[debug_ ? 1 : 0];
            if (pair.empty()) {
                PyObject *pair_keys[] = {VSG_NAME("name").ptr(), VSG_NAME("value").ptr()};
                if (!pair.take(pair_keys + (debug_ ? 0 : 1), debug_ ? 2 : 1)) throw py::error_already_set();
            }
            py::object value = parameter_value(obj);
            PyObject *items[] = {name.ptr(), value.ptr()};
            PyObject *entry = pair.make(items + (debug_ ? 0 : 1));
            if (!entry) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(entry);
        }
        if (!plan.keys) plan.keys = x.content_k(obj);
        py::object keys = plan.keys, values = x.content_v(obj);
        Py_ssize_t lead = debug_ ? 1 : 0;
        if (!PyTuple_CheckExact(keys.ptr()) || !PyTuple_CheckExact(values.ptr()) ||
            PyTuple_GET_SIZE(keys.ptr()) > PyTuple_GET_SIZE(values.ptr()) ||
            PyTuple_GET_SIZE(keys.ptr()) + lead > EntryTemplate::kMaxKeys) {
            // Content of another form, or more keys than values or a template holds: paired as
            // get_content pairs it.
            py::dict entry;
            if (debug_) entry[VSG_NAME("name")] = name;
            py::object content = get_content_of(obj);
            if (PyDict_Update(entry.ptr(), content.ptr()) < 0) throw py::error_already_set();
            return std::move(entry);
        }
        Py_ssize_t count = PyTuple_GET_SIZE(keys.ptr());
        PyObject **key_items = reinterpret_cast<PyTupleObject *>(keys.ptr())->ob_item;
        if (plan.shape_of != keys.ptr() || plan.shape_debug != debug_) {
            // The keys were read again.
            PyObject *wanted[EntryTemplate::kMaxKeys];
            wanted[0] = VSG_NAME("name").ptr();
            std::copy(key_items, key_items + count, wanted + lead);
            if (!plan.shape.take(wanted, count + lead)) throw py::error_already_set();
            plan.shape_of = keys.ptr();
            plan.shape_debug = debug_;
        }
        PyObject *items[EntryTemplate::kMaxKeys];
        items[0] = name.ptr();
        PyObject **value_items = reinterpret_cast<PyTupleObject *>(values.ptr())->ob_item;
        std::copy(value_items, value_items + count, items + lead);
        PyObject *entry = plan.shape.make(items);
        if (!entry) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(entry);
    }

    // "[idx] name" (idx an exact int, name exact text: see entry()): a compact index and a name
    // of one byte per character, the usual ones, written directly; others by PyUnicode_FromFormat.
    static py::object debug_name(py::handle idx, py::handle name) {
        auto *number = reinterpret_cast<PyLongObject *>(idx.ptr());
        PyObject *b = name.ptr();
        if (!PyUnstable_Long_IsCompact(number) || PyUnicode_KIND(b) != PyUnicode_1BYTE_KIND)
            return checked(PyUnicode_FromFormat("[%S] %U", idx.ptr(), b));
        char digits[24];
        auto value = static_cast<long long>(PyUnstable_Long_CompactValue(number));
        auto n = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
        auto nb = static_cast<std::size_t>(PyUnicode_GET_LENGTH(b));
        py::object out = checked(PyUnicode_New(static_cast<Py_ssize_t>(n + 3 + nb),
                                               std::max<Py_UCS4>(127, PyUnicode_MAX_CHAR_VALUE(b))));
        Py_UCS1 *data = PyUnicode_1BYTE_DATA(out.ptr());
        data[0] = '[';
        std::memcpy(data + 1, digits, n);
        data[n + 1] = ']';
        data[n + 2] = ' ';
        std::memcpy(data + n + 3, PyUnicode_1BYTE_DATA(b), nb);
        return out;
    }

    std::vector<Plan> plans_;
    std::size_t last_plan_ = 0;  // the plan found last (an index into plans_)
    EntryTemplate pair_[2];  // the parameters' entries: plain, debug
    bool fresh_ = false;
    bool debug_ = false;
};


// PyErr_CheckSignals every kTurnEvery entries, as the interpreter's eval loop checks: a
// handler's error fails the export; the handler may run script code.
constexpr int kTurnEvery = 256;

// The entries of every family, each family's list under its typename in `doc`.
void entries_of(const std::vector<py::object> &types, py::dict &doc, EntryBuilder &builder) {
    int until_turn = kTurnEvery;
    py::object entries;  // the list of the family being walked
    auto add = [&](py::handle obj) {
        py::object entry = builder.entry(obj);
        if (PyList_Append(entries.ptr(), entry.ptr()) < 0) throw py::error_already_set();
        if (--until_turn > 0) return;
        until_turn = kTurnEvery;
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        builder.forget();
    };
    for (auto &cls : types) {
        py::object instances = attr_of(cls, VSG_NAME("_instances"));
        entries = py::list();
        if (PyDict_CheckExact(instances.ptr())) {
            // Walked in place as its iterator walks it, with the iterator's error on a size change.
            Py_ssize_t n = PyDict_GET_SIZE(instances.ptr());
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(instances.ptr(), &pos, &key, &value)) {
                add(borrow(value));
                if (PyDict_GET_SIZE(instances.ptr()) != n) {
                    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                    throw py::error_already_set();
                }
            }
        } else {
            for (py::handle obj : call0(instances, VSG_NAME("values"))) add(obj);
        }
        py::object key = attr_of(cls, VSG_NAME("typename"));
        doc[key] = entries;
    }
}

}  // namespace

void make_entries(const std::vector<py::object> &types, py::dict &doc) {
    // The collector is held while the entries are made (restored after either way): each
    // young collection would walk the growing pile of new entries again.
    struct CollectionsHeld {
        int enabled = PyGC_Disable();
        ~CollectionsHeld() {
            if (enabled) PyGC_Enable();
        }
    } held;
    EntryBuilder builder;
    entries_of(types, doc, builder);
}

}  // namespace vsg::exporting
