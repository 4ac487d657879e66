/*
 * Exposes a StoreRegistry rooted in the application's data folder as a shell facility. start
 * builds the registry, handle passes each call's command and arguments to it and settles the
 * call's resolver with the reply, and before_exit closes it.
 */
#include "shell/facilities/store/store_facility.hpp"

namespace corlune::shell {

Result<void> StoreFacility::start(const Json&, ApplicationHandle app) {
  stores_ = std::make_unique<facilities::StoreRegistry>(app.data_dir());
  return success();
}

bool StoreFacility::handle(NativeCall&& call, const CallerInfo&) {
  // Before start, no call is claimed.
  if (!stores_) return false;
  auto reply = stores_->handle(call.message.command, call.message.args);
  if (!reply) return false;
  if (reply->ok) {
    call.resolver.resolve(std::move(reply->value));
  } else {
    call.resolver.reject(std::move(reply->error));
  }
  return true;
}

void StoreFacility::before_exit() {
  if (stores_) stores_->close();
}

std::unique_ptr<Facility> store_facility() { return std::make_unique<StoreFacility>(); }

}  // namespace corlune::shell
