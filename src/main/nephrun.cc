#include "main/nephrun.h"

#include "jobctl/jclpnt.h"
#include "jobctl/xit.h"

namespace nephrun {

void nephrun_main(int argc, char** argv) {
  static const integer units[20] = {1, 2, 3, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 5, 6};
  integer nf = 20;
  jclpnt(nf, units, argc, argv);
  xit("NEPHRUN", 0);
}

}  // namespace nephrun
