#include "platform/system/error_codes.h"

#include <cerrno>

namespace korvante::platform {

ErrorCode errorFromErrno(int err) {
    switch (err) {
        case 0:
            return kNoError;
        case ENOENT:
            return kErrorFileNotFound;
        case ENOTDIR:
            return kErrorPathNotFound;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EEXIST:
        case ENOTEMPTY:
            return kErrorAccessDenied;
        case EROFS:
            return kErrorWriteProtect;
        case EMFILE:
        case ENFILE:
            return kErrorTooManyOpenFiles;
        case EBADF:
            return kErrorInvalidHandle;
        case ENOMEM:
            return kErrorNotEnoughMemory;
        case EINVAL:
            return kErrorInvalidParameter;
        case EXDEV:
            return kErrorNotSameDevice;
        case EWOULDBLOCK:
        case ETXTBSY:
        case EBUSY:
            return kErrorSharingViolation;
        case EPIPE:
            return kErrorBrokenPipe;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return kErrorDiskFull;
        case ESPIPE:
            return kErrorSeekOnDevice;
        case ENOEXEC:
            return kErrorBadExeFormat;
        case ENAMETOOLONG:
            return kErrorFilenameTooLong;
        case ENXIO:
        case ENODEV:
            return kErrorNotReady;
        default:
            return kErrorGeneralFailure;
    }
}

}  // namespace korvante::platform
