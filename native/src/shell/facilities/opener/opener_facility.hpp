#pragma once
// The system opener as the shell facility "shell": `open` hands a web, mail
// or phone address to the desktop's default handler.

#include <memory>

#include "shell/api/facility.hpp"
#include "shell/facilities/opener/opener.hpp"

namespace corlune::shell {

class OpenerFacility final : public Facility {
 public:
  // `launcher` opens the addresses that pass the check.
  explicit OpenerFacility(facilities::UriLauncher launcher = facilities::default_uri_launcher())
      : launcher_(std::move(launcher)) {}
  std::string name() const override { return "shell"; }
  Result<void> start(const Json&, ApplicationHandle) override { return success(); }
  bool handle(NativeCall&& call, const CallerInfo& caller) override;

 private:
  facilities::UriLauncher launcher_;
};

std::unique_ptr<Facility> opener_facility();

}  // namespace corlune::shell
