// The context key under which a job's token carries the store that owns it.
#pragma once

#include "base/context.h"

namespace zelmar::store {
class ProjectStore;
}

namespace zelmar::store::internal {

inline constexpr ContextKey<const ProjectStore*> kJobOwnerKey{"store job owner"};

}  // namespace zelmar::store::internal
