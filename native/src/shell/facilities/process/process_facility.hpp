#pragma once
// Process control as the shell facility "process": pages may end or restart
// the program. Both go through the application, so every facility writes
// what it holds (the store's unsaved changes) before the process goes.

#include <memory>
#include <optional>

#include "shell/api/facility.hpp"

namespace corlune::shell {

class ProcessFacility final : public Facility {
 public:
  std::string name() const override { return "process"; }
  Result<void> start(const Json& settings, ApplicationHandle app) override;
  bool handle(NativeCall&& call, const CallerInfo& caller) override;

 private:
  std::optional<ApplicationHandle> app_;
};

std::unique_ptr<Facility> process_facility();

}  // namespace corlune::shell
