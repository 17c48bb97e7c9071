/*
 * Turns an errno value into an Io error and marks EACCES and EPERM as denied permission.
 */
#include "platform/updater/errors.h"

#include <cerrno>
#include <cstring>

namespace tessmerel::platform::updater {

Error io_error(int err, const std::string& what) {
  std::string text = std::strerror(err);
  return Error{ErrorKind::Io, what.empty() ? text : what + ": " + text, err == EACCES || err == EPERM};
}

}  // namespace tessmerel::platform::updater
