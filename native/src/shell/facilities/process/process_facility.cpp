#include "shell/facilities/process/process_facility.hpp"

#include <cstdint>
#include <limits>

namespace corlune::shell {

Result<void> ProcessFacility::start(const Json&, ApplicationHandle app) {
  app_ = std::move(app);
  return success();
}

bool ProcessFacility::handle(NativeCall&& call, const CallerInfo&) {
  const std::string& command = call.message.command;
  if (command != "exit" && command != "restart") return false;
  if (!app_) {
    call.resolver.reject("process control has not started");
    return true;
  }
  if (command == "restart") {
    // The call stays unsettled: the process that would answer it is replaced.
    app_->restart_application();
    return true;
  }
  const Json& args = call.message.args;
  const Json* code = (args.is_object() && args.contains("code")) ? &args["code"] : nullptr;
  if (!code || !code->is_number_integer() ||
      code->get<std::int64_t>() < std::numeric_limits<int>::min() ||
      code->get<std::int64_t>() > std::numeric_limits<int>::max()) {
    call.resolver.reject("invalid args for command `exit`: missing integer field `code`");
    return true;
  }
  // Unsettled like restart: the process ends once the loop has ended.
  app_->exit(static_cast<int>(code->get<std::int64_t>()));
  return true;
}

std::unique_ptr<Facility> process_facility() { return std::make_unique<ProcessFacility>(); }

}  // namespace corlune::shell
