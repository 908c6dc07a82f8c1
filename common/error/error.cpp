#include "common/error/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace common {
namespace {

// Further lines of a multi-line cause are indented to sit under its text.
void append_indented(std::string& out, const std::string& text, std::string_view indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
}

}  // namespace

Error os_error(int errnum) {
  Error error(fmt::format("{} (os error {})", std::strerror(errnum), errnum));
  error.os_code_ = errnum;
  return error;
}

std::string_view os_error_kind(int errnum) {
  switch (errnum) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EAGAIN: return "WouldBlock";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ESTALE: return "StaleNetworkFileHandle";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EFBIG: return "FileTooLarge";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EDEADLK: return "Deadlock";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case E2BIG: return "ArgumentListTooLong";
    case EINTR: return "Interrupted";
    case ENOSYS: return "Unsupported";
    case ENOMEM: return "OutOfMemory";
    case EMFILE: return "TooManyOpenFiles";
    case ENFILE: return "TooManyOpenFilesInSystem";
    case ENOBUFS: return "NoBufferSpace";
    default: return "Uncategorized";
  }
}

std::string chain_text(const Error& error) {
  std::string out;
  for (const auto& part : error.chain()) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

std::string report(const Error& error) {
  const auto& chain = error.chain();
  std::string out = "Error: ";
  if (chain.empty()) return out + "\n";
  out += chain.front();
  if (chain.size() > 1) {
    out += "\n\nCaused by:\n";
    if (chain.size() == 2) {
      out += "    ";
      append_indented(out, chain[1], "    ");
      out += '\n';
    } else {
      for (std::size_t i = 1; i < chain.size(); ++i) {
        out += fmt::format("{:>5}: ", i - 1);
        append_indented(out, chain[i], "       ");
        out += '\n';
      }
    }
  } else {
    out += '\n';
  }
  return out;
}

}  // namespace common
