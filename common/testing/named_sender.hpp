#pragma once
// For the tests' hostile peers: one send whose credentials (SCM_CREDENTIALS)
// name `sender` as its writer, with this process's user and group, or one
// that passes descriptors the receiver did not ask for. The
// kernel lets a process name another only with CAP_SYS_ADMIN over a pid
// namespace in which that process is seen, as the first process of a user
// and pid namespace of its own holds it there.

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace testing_support {

// One send of `bytes` with one control message of SOL_SOCKET, `type`.
inline bool send_with_control(int fd, std::string_view bytes, int type, const void* data, std::size_t size) {
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  std::vector<char> control(CMSG_SPACE(size));
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(size);
  std::memcpy(CMSG_DATA(c), data, size);
  return ::sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

inline bool send_naming_sender(int fd, std::string_view bytes, pid_t sender) {
  ucred named{sender, ::getuid(), ::getgid()};
  return send_with_control(fd, bytes, SCM_CREDENTIALS, &named, sizeof named);
}

// One send that passes copies of `descriptors` (SCM_RIGHTS) to the receiver.
inline bool send_passing(int fd, std::string_view bytes, const std::vector<int>& descriptors) {
  return send_with_control(fd, bytes, SCM_RIGHTS, descriptors.data(), descriptors.size() * sizeof(int));
}

// The one descriptor a message of one byte passes (as `send_passing` sends
// it), or -1.
inline int receive_passed(int fd) {
  char data;
  iovec part{&data, 1};
  char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  int passed = -1;
  if (::recvmsg(fd, &message, MSG_CMSG_CLOEXEC) == 1) {
    const cmsghdr* c = CMSG_FIRSTHDR(&message);
    if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
      std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
  }
  return passed;
}

}  // namespace testing_support
