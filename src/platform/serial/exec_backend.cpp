#include "platform/serial/exec_backend.h"

namespace korvante::platform {

int openExecBackend(const std::string&, std::unique_ptr<SerialBackend>&) {
    return kSerialNotSupported;
}

}  // namespace korvante::platform
