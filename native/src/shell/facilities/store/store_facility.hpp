#pragma once
// The durable store as the shell facility "store".

#include <memory>

#include "shell/api/facility.hpp"
#include "shell/facilities/store/store.hpp"

namespace corlune::shell {

class StoreFacility final : public Facility {
 public:
  std::string name() const override { return "store"; }
  // Takes the application's data folder; touches no file.
  Result<void> start(const Json& settings, ApplicationHandle app) override;
  bool handle(NativeCall&& call, const CallerInfo& caller) override;
  // Stops auto-saving and writes every store with unsaved changes (before an
  // exit or a restart).
  void before_exit() override;

 private:
  std::unique_ptr<facilities::StoreRegistry> stores_;
};

// The facility as the builder registers it.
std::unique_ptr<Facility> store_facility();

}  // namespace corlune::shell
