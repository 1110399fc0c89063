// The context key under which a job's token carries the store that owns it.
#pragma once

#include "base/context.h"

namespace zelmar::store::internal {

class ProjectStoreImpl;

inline constexpr ContextKey<const ProjectStoreImpl*> kJobOwnerKey{"store job owner"};

}  // namespace zelmar::store::internal
