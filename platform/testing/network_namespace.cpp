#include "kq/testing/network_namespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kq/testing/command.h"

extern char** environ;

namespace kq::testing {

namespace {

constexpr char kMarker[] = "KQ_OWN_NETWORK_NAMESPACE";
constexpr int kCannot = 77;

// A line built and written without allocation (in the child of a fork).
struct Line {
  char text[320];
  size_t n = 0;
  Line& operator<<(const char* part) {
    while (*part && n + 1 < sizeof text) text[n++] = *part++;
    return *this;
  }
  Line& operator<<(int value) {
    char digits[12];
    int d = 0;
    for (unsigned v = static_cast<unsigned>(value); d == 0 || v > 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
    while (d > 0 && n + 1 < sizeof text) text[n++] = digits[--d];
    return *this;
  }
  void write_out() { (void)!::write(1, text, n); }
};

bool write_file(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = static_cast<ssize_t>(std::strlen(text));
  const bool written = ::write(fd, text, static_cast<size_t>(n)) == n;
  const int error = errno;
  ::close(fd);
  errno = error;
  return written;
}

// Without root, a user namespace of its own (this user mapped to itself) lets the process
// make a network namespace. Its powers there last past exec only as ambient capabilities:
// the network's alone, so files are met as an ordinary user meets them. Null on success,
// else the step that failed (errno set).
const char* enter_user_and_network_namespace(const char* uid_map, const char* gid_map) {
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return "unshare(CLONE_NEWUSER|CLONE_NEWNET)";
  if (!write_file("/proc/self/setgroups", "deny") && errno != ENOENT) return "writing /proc/self/setgroups";
  if (!write_file("/proc/self/uid_map", uid_map)) return "writing /proc/self/uid_map";
  if (!write_file("/proc/self/gid_map", gid_map)) return "writing /proc/self/gid_map";
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  constexpr int kPowers[] = {CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE};
  if (syscall(SYS_capget, &header, data) != 0) return "capget";
  for (const int power : kPowers) data[CAP_TO_INDEX(power)].inheritable |= CAP_TO_MASK(power);
  if (syscall(SYS_capset, &header, data) != 0) return "capset";
  for (const int power : kPowers)
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, power, 0, 0) != 0) return "prctl(PR_CAP_AMBIENT_RAISE)";
  return nullptr;
}

}  // namespace

bool in_own_network_namespace() { return std::getenv(kMarker) != nullptr; }

NamespaceRun run_in_own_network_namespace() {
  NamespaceRun run;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  // Everything the child needs is made before the fork: it runs no allocation.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kMarker) + "=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe", filter_arg = filter;
  char* argv[] = {program.data(), filter_arg.data(), nullptr};
  char uid_map[32], gid_map[32];
  std::snprintf(uid_map, sizeof uid_map, "%u %u 1\n", getuid(), getuid());
  std::snprintf(gid_map, sizeof gid_map, "%u %u 1\n", getgid(), getgid());
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    run.output = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    if (unshare(CLONE_NEWNET) != 0) {
      const int alone = errno;
      if (const char* step = enter_user_and_network_namespace(uid_map, gid_map)) {
        const int error = errno;
        Line line;
        line << "network namespaces cannot be made here: unshare(CLONE_NEWNET) failed, errno " << alone << "; " << step
             << " failed, errno " << error << "\n";
        line.write_out();
        _exit(kCannot);
      }
    }
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    run.output = std::string("fork: ") + std::strerror(errno);
    return run;
  }
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.output.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.made = run.status != kCannot;
  run.skipped = run.output.find("[  SKIPPED ]") != std::string::npos;
  return run;
}

int run_ip(const std::string& arguments, std::string* output) { return run_command("ip " + arguments, output); }

::testing::AssertionResult ip(const std::string& arguments) {
  std::string output;
  if (run_ip(arguments, &output) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "ip " << arguments << ": " << output;
}

::testing::AssertionResult change_ipv4_address(bool add, const std::string& device, const std::string& address,
                                               int prefix) {
  const std::string what = std::string(add ? "add " : "remove ") + address + "/" + std::to_string(prefix) + " on " + device;
  const unsigned index = if_nametoindex(device.c_str());
  in_addr ipv4{};
  if (index == 0 || inet_pton(AF_INET, address.c_str(), &ipv4) != 1)
    return ::testing::AssertionFailure() << what << ": no such link or no IPv4 address";
  struct {
    nlmsghdr header;
    ifaddrmsg message;
    alignas(NLMSG_ALIGNTO) char attributes[2 * RTA_SPACE(sizeof(in_addr))];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.message);
  request.header.nlmsg_type = add ? RTM_NEWADDR : RTM_DELADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  request.header.nlmsg_seq = 1;
  request.message.ifa_family = AF_INET;
  request.message.ifa_prefixlen = static_cast<unsigned char>(prefix);
  request.message.ifa_index = index;
  for (const unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = RTA_LENGTH(sizeof ipv4);
    std::memcpy(RTA_DATA(attribute), &ipv4, sizeof ipv4);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_SPACE(sizeof ipv4);
  }
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return ::testing::AssertionFailure() << what << ": no routing socket: " << std::strerror(errno);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int error = 0;
  if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    error = errno;
  } else {
    // The kernel's acknowledgement: an error message whose code is 0 on success.
    alignas(nlmsghdr) char answer[1024];
    ssize_t n;
    do n = ::recv(fd, answer, sizeof answer, 0);
    while (n < 0 && errno == EINTR);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (n < 0) error = errno;
    else if (!NLMSG_OK(header, static_cast<unsigned>(n)) || header->nlmsg_type != NLMSG_ERROR) error = EPROTO;
    else error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
  }
  ::close(fd);
  if (error != 0) return ::testing::AssertionFailure() << what << ": " << std::strerror(error);
  return ::testing::AssertionSuccess();
}

}  // namespace kq::testing
