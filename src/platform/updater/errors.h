#pragma once
// Why the updater failed: a kind the application maps to a usage category, and the text
// shown to the user.
#include <string>

#include "json/result.h"

namespace tessmerel::platform::updater {

enum class ErrorKind {
  Io,                   // a file failed; `permission_denied` tells a denied permission apart
  NoValidManifest,      // no readable release manifest at the feed
  PlatformNotFound,     // the manifest has no entry for this platform
  FallbacksNotFound,    // none of this platform's keys is in the manifest
  UnsupportedArch,
  UnsupportedOs,
  Http,                 // the HTTP client failed (connection, TLS, reading); its own text
  Network,              // a network failure with a text of ours (status, stall), backquoted
  SignatureRejected,    // the signature does not verify, another key, unknown algorithm
  SignatureUndecodable, // the signature is no valid base64 or not readable text
  SignedVersionMismatch,
  SignedVersionMissing,
  TooLarge,             // a manifest or download above its cap
  Other,                // anything else: bad address, refused endpoint, too large, install…
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  bool permission_denied = false;  // only for Io
};

template <class T>
using Outcome = tessmerel::Result<T, Error>;

// An Io error from errno, with the system's text, optionally prefixed ("{what}: {text}").
Error io_error(int err, const std::string& what = {});

}  // namespace tessmerel::platform::updater
