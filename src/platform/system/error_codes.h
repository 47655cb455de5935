// Result codes of the system services, numbered as the program has always known them, so code
// written against them can compare with the familiar values (2 = file not found, 110 = the file
// exists on a create-new open, ...). 0 is success.
#pragma once

#include <cstdint>

namespace korvante::platform {

using ErrorCode = uint16_t;

constexpr ErrorCode kNoError = 0;
constexpr ErrorCode kErrorInvalidFunction = 1;
constexpr ErrorCode kErrorFileNotFound = 2;
constexpr ErrorCode kErrorPathNotFound = 3;
constexpr ErrorCode kErrorTooManyOpenFiles = 4;
constexpr ErrorCode kErrorAccessDenied = 5;
constexpr ErrorCode kErrorInvalidHandle = 6;
constexpr ErrorCode kErrorNotEnoughMemory = 8;
constexpr ErrorCode kErrorInvalidAccess = 12;
constexpr ErrorCode kErrorInvalidDrive = 15;
constexpr ErrorCode kErrorNotSameDevice = 17;
constexpr ErrorCode kErrorNoMoreFiles = 18;
constexpr ErrorCode kErrorWriteProtect = 19;
constexpr ErrorCode kErrorNotReady = 21;
constexpr ErrorCode kErrorGeneralFailure = 31;
constexpr ErrorCode kErrorSharingViolation = 32;
constexpr ErrorCode kErrorInvalidParameter = 87;
constexpr ErrorCode kErrorBrokenPipe = 109;
constexpr ErrorCode kErrorOpenFailed = 110;  // create-new open of a file that exists
constexpr ErrorCode kErrorDiskFull = 112;
constexpr ErrorCode kErrorNegativeSeek = 131;
constexpr ErrorCode kErrorSeekOnDevice = 132;
constexpr ErrorCode kErrorBadExeFormat = 193;
constexpr ErrorCode kErrorNotPlainFile = 222;  // a FIFO, device or socket where a file belongs
constexpr ErrorCode kErrorEnvVarNotFound = 203;
constexpr ErrorCode kErrorFilenameTooLong = 206;

// Maps a Linux errno value to the nearest code above; unknown values give kErrorGeneralFailure.
ErrorCode errorFromErrno(int err);

}  // namespace korvante::platform
