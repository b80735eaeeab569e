#include "jobctl/jclpnt.h"

namespace nephrun {

void jclpnt(integer& nf, std::span<const integer>, int, const char* const*) { (void)nf; }
int ofappnd(integer, std::string_view, std::string_view) { return 0; }

}  // namespace nephrun
