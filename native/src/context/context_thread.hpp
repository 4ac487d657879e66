#pragma once

#include <pthread.h>

#include <functional>

#include "context/app_context.hpp"

namespace corlune::context {

// Stack size and name of the thread that builds the context.
inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;
inline constexpr const char* kContextThreadName = "create-app-ctx";

// How the thread is started; pthread_create unless a test replaces it.
using ThreadStarter = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// Builds the AppContext on its own thread with an 8 MiB stack and waits for
// it. When the thread cannot be started, or the build ends abnormally, writes
// the fatal message to standard error and ends the process with status 101.
AppContext create_app_context_on_thread(EmbeddedAssetTable table);

// The same around any builder (the program passes build_app_context).
AppContext run_on_context_thread(std::function<AppContext()> build,
                                 ThreadStarter start = &pthread_create);

}  // namespace corlune::context
