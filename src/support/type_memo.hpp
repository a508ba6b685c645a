// A per-class answer kept while the class is unchanged. The host gives a class a new
// version tag whenever it or one of its bases changes (a method or field assigned, a base
// changed), so an answer remembered with the tag it was computed under is valid exactly
// while the class still carries that tag; a class that has no tag (and can get none) is
// asked again at every call.
#pragma once

#include <Python.h>

namespace vsg {

template <typename Info, int N>
class TypeMemo {
public:
    template <typename Compute>
    Info get(PyTypeObject *t, Compute &&compute) {
        unsigned int tag = t->tp_version_tag;
        if (tag) {
            for (const Entry &e : entries_) {
                if (e.type == t && e.tag == tag) return e.info;
            }
        } else if (PyUnstable_Type_AssignVersionTag(t)) {
            tag = t->tp_version_tag;
        }
        Info info = compute();
        if (tag) {
            entries_[next_] = Entry{t, tag, info};
            next_ = (next_ + 1) % N;
        }
        return info;
    }

private:
    struct Entry {
        PyTypeObject *type = nullptr;
        unsigned int tag = 0;
        Info info{};
    };
    Entry entries_[N];
    int next_ = 0;
};

}  // namespace vsg
