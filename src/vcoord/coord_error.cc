/*
 * Renders a CoordError as text or ends the run on it; an error that holds neither known ending
 * gives an empty message.
 */
#include "jobctl/banner.h"
#include "jobctl/thread_role.h"
#include "jobctl/xit.h"
#include "vcoord/vcoord.h"

namespace nephrun {

std::string CoordError::message() const {
  if (const auto* e = std::get_if<RoutineEnd>(&end)) return xit_banner(e->name, e->code);
  if (const auto* e = std::get_if<ErrorLineEnd>(&end)) return e->line;
  return "";
}

void end_run_on(const CoordError& error) {
  carry_out(error.end);
  // Reached only if carry_out returns.
  programming_error("an error of the coordinate routines that ends nothing");
}

}  // namespace nephrun
