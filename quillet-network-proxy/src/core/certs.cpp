#include "quillet-network-proxy/src/core/certs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "common/text/utf8.hpp"
#include "quillet-network-proxy/src/core/cert_builder.hpp"
#include "quillet-utils-absolute-path/absolute_path.hpp"
#include "quillet-utils-home-dir/home_dir.hpp"

namespace quillet::network_proxy {
namespace {

using logging::Level;

std::string os_text(int err) { return quillet::os_error_text(err); }

common::Error system_error(std::string message, int err) {
  return common::Error(os_text(err)).context(std::move(message));
}

// The final component when it is a plain name (not "", ".", "..").
std::optional<std::string_view> plain_file_name(std::string_view path) {
  if (!path.empty() && path.back() == '/') return std::nullopt;
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

std::optional<std::string> parent_of(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Whole file, or the errno of the failure.
common::Result<std::string, int> read_file(const std::string& path) {
  if (has_nul(path)) return EINVAL;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool is_symlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Publishes the bytes; the steps after the mismatch checks, whose failure is
// forgiven when another writer got the same bytes there first.
common::Status write_new_file(const std::string& path, std::string_view bytes) {
  auto parent = parent_of(path);
  if (!parent) return common::Error("missing parent directory");
  auto name = plain_file_name(path);
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string tmp = fmt::format("{}/.{}.tmp.{}.{}", *parent == "/" ? "" : *parent,
                                name ? utf8::decode_lossy(*name) : std::string(), ::getpid(), nanos < 0 ? 0 : nanos);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return system_error(fmt::format("failed to create {}", tmp), errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return system_error(fmt::format("failed to write {}", tmp), err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return system_error(fmt::format("failed to fsync {}", tmp), err);
  }
  ::close(fd);
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    if (::unlink(tmp.c_str()) != 0) return system_error(fmt::format("failed to remove {}", tmp), errno);
  } else if (errno == EEXIST) {
    ::unlink(tmp.c_str());
    return common::Error(fmt::format("refusing to overwrite existing file {}", path));
  } else if (exists_following_links(path)) {
    ::unlink(tmp.c_str());
    return common::Error(fmt::format("refusing to overwrite existing file {}", path));
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return system_error(fmt::format("failed to rename {} -> {}", tmp, path), errno);
  }
  int dir = ::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return system_error(fmt::format("failed to open {}", *parent), errno);
  if (::fsync(dir) != 0) {
    int err = errno;
    ::close(dir);
    return system_error(fmt::format("failed to fsync {}", *parent), err);
  }
  ::close(dir);
  return {};
}

const std::string& ca_common_name() {
  static const std::string name = "network_proxy MITM CA";
  return name;
}

std::mutex& ca_cache_mutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, std::shared_ptr<const ManagedMitmCa>>& ca_cache() {
  static auto* cache = new std::map<std::string, std::shared_ptr<const ManagedMitmCa>>();
  return *cache;
}

}  // namespace

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

int LockFile::lock_exclusive() {
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int LockFile::lock_shared() {
  while (::flock(fd_, LOCK_SH) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int LockFile::try_lock_exclusive() {
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno == EAGAIN ? EWOULDBLOCK : errno;
  }
  return 0;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

std::string der_to_pem(std::string_view der) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(der[k]); };
  for (; i + 2 < der.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    b64 += kAlphabet[(v >> 18) & 63];
    b64 += kAlphabet[(v >> 12) & 63];
    b64 += kAlphabet[(v >> 6) & 63];
    b64 += kAlphabet[v & 63];
  }
  if (i + 1 == der.size()) {
    unsigned v = byte(i) << 16;
    b64 += kAlphabet[(v >> 18) & 63];
    b64 += kAlphabet[(v >> 12) & 63];
    b64 += "==";
  } else if (i + 2 == der.size()) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    b64 += kAlphabet[(v >> 18) & 63];
    b64 += kAlphabet[(v >> 12) & 63];
    b64 += kAlphabet[(v >> 6) & 63];
    b64 += '=';
  }
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t k = 0; k < b64.size(); k += 64) {
    out += b64.substr(k, 64);
    out += '\n';
  }
  out += "-----END CERTIFICATE-----\n";
  return out;
}

common::Result<LockFile> open_lock_file(const std::string& path) {
  if (is_symlink(path)) return common::Error(fmt::format("refusing to use symlink lock file {}", path));
  int fd = has_nul(path) ? -1 : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int err = has_nul(path) ? EINVAL : errno;
    return system_error(fmt::format("failed to open {}", path), err);
  }
  return LockFile(fd);
}

std::optional<std::string> managed_artifact_lease_path(std::string_view artifact) {
  auto name = plain_file_name(artifact);
  if (!name) return std::nullopt;
  std::string lease = "." + utf8::decode_lossy(*name) + ".lock";
  auto parent = parent_of(artifact);
  if (!parent) return lease;
  return *parent == "/" ? "/" + lease : *parent + "/" + lease;
}

bool is_managed_artifact(std::string_view path, std::string_view ca_dir, std::string_view prefix) {
  auto name = plain_file_name(path);
  if (!name || !utf8::valid(*name)) return false;
  if (name->size() != prefix.size() + 1 + 68) return false;
  if (name->substr(0, prefix.size()) != prefix || (*name)[prefix.size()] != '-') return false;
  std::string_view rest = name->substr(prefix.size() + 1);
  if (rest.substr(64) != ".pem") return false;
  std::string_view digits = rest.substr(0, 64);
  for (char c : digits) {
    if (!is_hex(c)) return false;
  }
  auto parent = parent_of(path);
  if (!parent || !quillet::paths_equal(*parent, ca_dir)) return false;
  auto bytes = read_file(std::string(path));
  if (!bytes.ok()) return false;
  return sha256_hex(*bytes) == digits;
}

std::vector<std::string> list_managed_artifacts(std::string_view ca_dir, std::string_view prefix) {
  std::vector<std::string> out;
  std::string dir(ca_dir);
  DIR* d = has_nul(dir) ? nullptr : ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = quillet::absolutize_from(name, dir);
    if (is_managed_artifact(path, dir, prefix)) out.push_back(std::move(path));
  }
  ::closedir(d);
  return out;
}

void prune_managed_ca_artifacts(std::string_view ca_dir) {
  for (const auto& cert : list_managed_artifacts(ca_dir, "ca")) {
    auto lease_path = managed_artifact_lease_path(cert);
    if (!lease_path) continue;
    auto lease = open_lock_file(*lease_path);
    if (!lease.ok()) continue;
    int rc = lease->try_lock_exclusive();
    if (rc == EWOULDBLOCK) continue;
    if (rc != 0) {
      logging::emit({Level::Warn,
                     std::string(kCertsTarget),
                     fmt::format("failed to inspect managed MITM CA artifact lease: {}", os_text(rc)),
                     {{"path", *lease_path}}});
      continue;
    }
    if (::unlink(cert.c_str()) != 0 && errno != ENOENT) {
      logging::emit({Level::Warn,
                     std::string(kCertsTarget),
                     fmt::format("failed to prune stale managed MITM CA certificate: {}", os_text(errno)),
                     {{"path", cert}}});
      continue;
    }
    *lease = LockFile();
    if (::unlink(lease_path->c_str()) != 0 && errno != ENOENT) {
      logging::emit({Level::Warn,
                     std::string(kCertsTarget),
                     fmt::format("failed to prune stale managed MITM CA artifact lease: {}", os_text(errno)),
                     {{"path", *lease_path}}});
    }
  }

  std::vector<std::string> live;
  for (const auto& cert : list_managed_artifacts(ca_dir, "ca")) {
    auto bytes = read_file(cert);
    if (bytes.ok() && !bytes->empty()) live.push_back(std::move(*bytes));
  }
  for (const auto& bundle : list_managed_artifacts(ca_dir, "ca-bundle")) {
    auto bytes = read_file(bundle);
    if (!bytes.ok()) continue;
    bool in_use = false;
    for (const auto& cert : live) {
      if (bytes->find(cert) != std::string::npos) {
        in_use = true;
        break;
      }
    }
    if (in_use) continue;
    if (::unlink(bundle.c_str()) != 0 && errno != ENOENT) {
      logging::emit({Level::Warn,
                     std::string(kCertsTarget),
                     fmt::format("failed to prune stale managed MITM CA trust bundle: {}", os_text(errno)),
                     {{"path", bundle}}});
    }
  }
}

common::Status write_file_atomically(const std::string& path, std::string_view bytes) {
  if (is_symlink(path)) return common::Error(fmt::format("refusing to reuse symlink {}", path));
  // Read only once the file is known to exist: another writer may link the
  // same bytes into place at any moment before that.
  if (!has_nul(path) && exists_following_links(path)) {
    auto existing = read_file(path);
    if (existing.ok() && *existing == bytes) return {};
    return common::Error(fmt::format("refusing to reuse existing mismatched file {}", path));
  }
  auto written = write_new_file(path, bytes);
  if (!written.ok()) {
    auto now = read_file(path);
    if (now.ok() && *now == bytes) return {};
  }
  return written;
}

common::Result<std::shared_ptr<const ManagedMitmCa>> create_managed_mitm_ca(const std::string& ca_dir) {
  std::error_code ec;
  std::filesystem::create_directories(ca_dir, ec);
  if (ec) return common::Error(ec.message()).context(fmt::format("failed to create {}", ca_dir));

  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return common::Error(fmt::format("failed to generate CA key pair: {}", openssl_error_text()));
  auto cert = build_certificate(CertificateSpec{
      .subject_key = key.get(),
      .signing_key = key.get(),
      .issuer = nullptr,
      .common_name = ca_common_name(),
      .alt_name = std::nullopt,
      .ca = true,
  });
  if (!cert.ok()) return common::Error(fmt::format("failed to generate CA cert: {}", cert.error().message()));
  std::string pem = x509_to_pem(cert->get());

  // Held from before the write until after pruning, so no other process can
  // prune our certificate between the write and the lease.
  std::optional<LockFile> artifacts_lock;
  {
    std::string lock_path = quillet::absolutize_from(".artifacts.lock", ca_dir);
    auto opened = open_lock_file(lock_path);
    if (!opened.ok()) {
      logging::logf(Level::Warn, kCertsTarget, "failed to lock managed MITM CA artifacts; skipping pruning: {}",
                    opened.error().message());
    } else if (int rc = opened->lock_exclusive(); rc != 0) {
      logging::logf(Level::Warn, kCertsTarget, "failed to lock managed MITM CA artifacts; skipping pruning: {}",
                    fmt::format("failed to lock {}", lock_path));
    } else {
      artifacts_lock.emplace(std::move(*opened));
    }
  }

  std::string cert_path = quillet::absolutize_from("ca-" + sha256_hex(pem) + ".pem", ca_dir);
  if (auto w = write_file_atomically(cert_path, pem); !w.ok()) {
    return std::move(w).error().context(fmt::format("failed to persist managed MITM CA certificate {}", cert_path));
  }
  X509Ptr parsed = pem_to_x509(pem);
  if (!parsed) { return common::Error(openssl_error_text()).context("failed to parse managed MITM CA certificate"); }
  auto lease_path = managed_artifact_lease_path(cert_path);
  if (!lease_path) return common::Error("managed MITM CA certificate path is missing a file name");
  auto lease = open_lock_file(*lease_path);
  if (!lease.ok()) return lease.error();
  if (int rc = lease->lock_shared(); rc != 0) {
    return system_error(fmt::format("failed to lock {}", *lease_path), rc);
  }
  if (artifacts_lock) prune_managed_ca_artifacts(ca_dir);
  logging::emit(
      {Level::Info, std::string(kCertsTarget), "generated process-local MITM CA", {{"cert_path", cert_path}}});
  artifacts_lock.reset();
  return std::shared_ptr<const ManagedMitmCa>(
      std::make_shared<ManagedMitmCa>(std::move(key), std::move(parsed), cert_path, std::move(*lease)));
}

common::Result<std::shared_ptr<const ManagedMitmCa>> managed_mitm_ca_dir() {
  auto home = quillet::find_quillet_home();
  if (!home.ok()) {
    return common::Error(home.error().message).context("failed to resolve QUILLET_HOME for managed MITM CA");
  }
  std::string dir = quillet::absolutize_from(quillet::AbsolutePathBuf::maybe_expand_home_directory("proxy"), *home);
  std::lock_guard lock(ca_cache_mutex());
  auto& cache = ca_cache();
  // Keys are lexically normal, so text equality is component equality.
  if (auto it = cache.find(dir); it != cache.end()) return it->second;
  auto created = create_managed_mitm_ca(dir);
  if (!created.ok()) return created.error();
  cache.emplace(dir, *created);
  return created;
}

}  // namespace quillet::network_proxy
