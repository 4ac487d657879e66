/*
 * Builds the application context on a named thread with a fixed stack and hands the result back.
 * The caller owns a Slot that holds the builder and an empty result. The thread either fills the
 * result or reports the exception and leaves it empty, and the caller reads the slot only after
 * joining. A failed start or an empty result ends the process with status 101.
 */
#include "context/context_thread.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

namespace corlune::context {
namespace {

struct Slot {
  std::function<AppContext()> build;
  std::optional<AppContext> result;
};

void* context_thread_main(void* arg) {
  auto* slot = static_cast<Slot*>(arg);
  pthread_setname_np(pthread_self(), kContextThreadName);
  // Every failure, exhausted memory included, is reported here and ends the
  // process through the context-failure line, never through terminate.
  try {
    // Catching everything keeps exceptions inside the thread function; the caller acts only on an
    // empty result.
    slot->result.emplace(slot->build());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "error: unknown failure while building the application context\n");
  }
  return nullptr;
}

[[noreturn]] void fatal(const char* line) {
  std::fputs(line, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  // _Exit runs no atexit handlers or destructors and does not flush streams, hence the explicit
  // fflush.
  std::_Exit(101);
}

}  // namespace

AppContext run_on_context_thread(std::function<AppContext()> build, ThreadStarter start) {
  Slot slot{std::move(build), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A failed stack-size call skips the start and is reported through the same message.
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread{};
  if (rc == 0) rc = start(&thread, &attr, &context_thread_main, &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    char line[256];
    std::snprintf(line, sizeof line, "unable to create thread with 8MiB stack: %s (os error %d)",
                  std::strerror(rc), rc);
    fatal(line);
  }
  // slot lives in this frame and the thread writes it, so it is read only after the join.
  pthread_join(thread, nullptr);
  if (!slot.result) fatal("the generated application context panicked during creation");
  return std::move(*slot.result);
}

AppContext create_app_context_on_thread(EmbeddedAssetTable table) {
  return run_on_context_thread([table] { return build_app_context(table); });
}

}  // namespace corlune::context
