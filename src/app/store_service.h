// StoreService: the interface's operations on the project store, registered
// straight over the store's operations of the same names. The changes the
// user makes and the job controls first log one line ("service: SetProject"
// with what was asked); reads, saves and the pipeline steps log nothing.
//
// Threads: the operations run on the bridge's calling threads, as the store
// allows.
#pragma once

#include "shell/bridge.h"
#include "store/project_store.h"

namespace zelmar::app {

// The service over `store`, which outlives the shell's run.
shell::Service StoreService(store::ProjectStore* store);

}  // namespace zelmar::app
