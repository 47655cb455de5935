#include "transfer/ascii_transfer.h"

namespace korvante {

void asciiDownload() {}

void asciiUpload() {}

}  // namespace korvante
