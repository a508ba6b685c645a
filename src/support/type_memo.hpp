// A per-class answer kept while the class is unchanged: the plans of type_plan.hpp under
// the name the module files use (`memo.get(type, compute)`). An answer holding borrowed
// pointers into the class stays valid exactly as long as the plan serves; new code keeps
// strong references in its plans instead.
#pragma once

#include "support/type_plan.hpp"

namespace vsg {

template <typename Info, int N>
using TypeMemo = TypePlans<Info, static_cast<std::size_t>(N)>;

}  // namespace vsg
