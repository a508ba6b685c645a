// Binding the arguments of a call to a parameter list the way the interpreter binds them for a
// Python function: positional, by keyword, defaults, keyword-only parameters, `*args`
// and `**kwargs`, and the interpreter's own TypeError texts for a call that does not fit.
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace vsg {

// A small array on the stack, on the heap when a call is long: the bound arguments of
// a call.
template <typename T>
struct SmallArray {
    static constexpr std::size_t kSmall = 16;
    explicit SmallArray(std::size_t n) : data(n <= kSmall ? small : (heap = std::make_unique<T[]>(n)).get()) {}
    SmallArray(const SmallArray &) = delete;
    SmallArray &operator=(const SmallArray &) = delete;
    T small[kSmall];
    std::unique_ptr<T[]> heap;
    T *data;
};

class ParameterList {
public:
    enum Kind { positional_only, positional_or_keyword, keyword_only };

    ParameterList() = default;
    ParameterList(const ParameterList &) = delete;
    ParameterList &operator=(const ParameterList &) = delete;
    ~ParameterList();

    // Parameters are added in the order of the signature: positional ones first, then
    // keyword-only ones. `default_value` is borrowed (null: the parameter is required).
    // The name is interned.
    void add(const char *name, Kind kind, PyObject *default_value = nullptr);
    // `*args` (after the positional parameters) and `**kwargs`.
    void set_var_positional() { var_positional_ = true; }
    void set_var_keyword() { var_keyword_ = true; }

    Py_ssize_t size() const { return static_cast<Py_ssize_t>(names_.size()); }
    Py_ssize_t positional_count() const { return n_positional_; }
    bool has_var_positional() const { return var_positional_; }
    bool has_var_keyword() const { return var_keyword_; }
    PyObject *name(Py_ssize_t i) const { return names_[i]; }
    Kind kind(Py_ssize_t i) const { return kinds_[i]; }
    PyObject *default_value(Py_ssize_t i) const { return defaults_[i]; }

    // Whether `nargs` positional arguments and no keywords bind without any default
    // having to be filled in ahead of a given argument, and without error: the
    // arguments can then be passed on as they are.
    bool fits_positionally(Py_ssize_t nargs) const {
        return nargs >= min_positional_ && (nargs <= n_positional_ || var_positional_);
    }

    // Binds a call in the interpreter's vectorcall form. The first `bound` parameters count as
    // given already (a method's `self` taken by its descriptor) and `args` starts at the
    // next one. On success `out[i]` holds the argument (borrowed) or default of every
    // parameter i >= bound, and `keyword_slot[k]` the index of the parameter keyword k
    // went to, or -1 for `**kwargs`; both arrays are as long as the parameter list and
    // the keywords. On a call that does not fit, sets the interpreter's TypeError for a
    // function of qualified name `qualname` and returns false.
    bool bind(PyObject *qualname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out,
              Py_ssize_t *keyword_slot, Py_ssize_t bound = 0) const;

private:
    Py_ssize_t find_keyword(PyObject *key) const;  // -1: no such parameter, -2: error set
    void missing(PyObject *qualname, PyObject *const *out, bool keyword_only) const;
    void too_many_positional(PyObject *qualname, Py_ssize_t given, PyObject *const *out) const;
    void unexpected_keyword(PyObject *qualname, PyObject *key, PyObject *kwnames) const;

    std::vector<PyObject *> names_;     // owned, interned str
    std::vector<Kind> kinds_;
    std::vector<PyObject *> defaults_;  // owned or null
    Py_ssize_t n_positional_ = 0;
    Py_ssize_t n_positional_only_ = 0;
    Py_ssize_t n_positional_defaults_ = 0;
    Py_ssize_t min_positional_ = 0;     // PY_SSIZE_T_MAX while a keyword-only one is required
    bool var_positional_ = false;
    bool var_keyword_ = false;
};

}  // namespace vsg
