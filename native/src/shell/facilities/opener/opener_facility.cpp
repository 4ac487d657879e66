/*
 * Answers the page command `open`. A string `path` is required, any non-null `with` is refused,
 * and the address must pass refuse_open_target. Each refusal rejects at once.
 */
#include "shell/facilities/opener/opener_facility.hpp"

namespace corlune::shell {

bool OpenerFacility::handle(NativeCall&& call, const CallerInfo&) {
  if (call.message.command != "open") return false;
  const Json& args = call.message.args;
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
    call.resolver.reject("invalid args for command `open`: missing string field `path`");
    return true;
  }
  // Choosing the program would let a page run any program it names.
  if (args.contains("with") && !args["with"].is_null()) {
    call.resolver.reject("refused to open: choosing the program to open with is not allowed");
    return true;
  }
  const std::string url = args["path"].get<std::string>();
  if (auto refused = facilities::refuse_open_target(url)) {
    call.resolver.reject(std::move(*refused));
    return true;
  }
  // The launcher finishes after handle returns, so the callback holds its own copy of the
  // resolver.
  launcher_(url, [resolver = call.resolver](std::optional<std::string> error) {
    if (error) {
      resolver.reject(std::move(*error));
    } else {
      resolver.resolve(nullptr);
    }
  });
  return true;
}

std::unique_ptr<Facility> opener_facility() { return std::make_unique<OpenerFacility>(); }

}  // namespace corlune::shell
