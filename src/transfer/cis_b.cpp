#include "transfer/cis_b.h"

namespace korvante {

void runBSession() {}

}  // namespace korvante
