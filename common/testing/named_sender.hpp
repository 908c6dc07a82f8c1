#pragma once
// For the tests' hostile peers: one send whose credentials (SCM_CREDENTIALS)
// name `sender` as its writer, with this process's user and group. The
// kernel lets a process name another only with CAP_SYS_ADMIN over a pid
// namespace in which that process is seen, as the first process of a user
// and pid namespace of its own holds it there.

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace testing_support {

inline bool send_naming_sender(int fd, std::string_view bytes, pid_t sender) {
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof(ucred));
  ucred named{sender, ::getuid(), ::getgid()};
  std::memcpy(CMSG_DATA(c), &named, sizeof named);
  return ::sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

}  // namespace testing_support
