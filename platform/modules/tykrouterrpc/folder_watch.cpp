// Names that appear in a folder: an inotify watch run in the strand, or, for a process
// that gets no inotify instance, the folder listed on a timer.
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "transport_internal.h"

namespace rpcx {
namespace detail {

namespace {

class folder_watch_impl final : public folder_watch, public std::enable_shared_from_this<folder_watch_impl> {
 public:
  folder_watch_impl(int fd, std::function<void(const std::string&)> appeared)
      : descriptor_(io(), fd), appeared_(std::move(appeared)) {}
  ~folder_watch_impl() override {}

  void start() {
    assert_in_strand();
    std::weak_ptr<folder_watch_impl> weak = shared_from_this();
    descriptor_.async_read_some(asio::buffer(buffer_), in_strand([weak](const error_code& error, size_t size) {
      auto self = weak.lock();
      if (!self || error) return;
      for (size_t at = 0; at + sizeof(inotify_event) <= size;) {
        auto* event = reinterpret_cast<const inotify_event*>(self->buffer_.data() + at);
        if (event->len && event->name[0] != '.') self->appeared_(event->name);
        at += sizeof(inotify_event) + event->len;
      }
      self->start();
    }));
  }
  void stop() {
    run_on_io([this] {
      error_code ignored;
      descriptor_.close(ignored);
    });
  }

 private:
  asio::posix::stream_descriptor descriptor_;
  std::function<void(const std::string&)> appeared_;
  alignas(inotify_event) std::array<char, 4096> buffer_{};
};

// The folder listed on a timer, for a process that gets no inotify instance (they are
// a per-user resource, and a host running many machines' processes can use them up): a
// name new since the last listing, or a file made anew under an old name, has appeared.
class folder_scan_impl final : public std::enable_shared_from_this<folder_scan_impl> {
 public:
  static constexpr auto kInterval = std::chrono::milliseconds(50);

  folder_scan_impl(std::string folder, std::function<void(const std::string&)> appeared)
      : folder_(std::move(folder)), appeared_(std::move(appeared)), timer_(io()), seen_(list()) {}

  void start() {
    assert_in_strand();
    timer_.expires_after(kInterval);
    std::weak_ptr<folder_scan_impl> weak = shared_from_this();
    timer_.async_wait(in_strand([weak](const error_code& error) {
      auto self = weak.lock();
      if (!self || error || self->stopped_) return;
      std::map<std::string, ino_t> now = self->list();
      for (const auto& [name, inode] : now) {
        auto was = self->seen_.find(name);
        if (was == self->seen_.end() || was->second != inode) self->appeared_(name);
      }
      self->seen_ = std::move(now);
      self->start();
    }));
  }
  void stop() {
    run_on_io([this] {
      stopped_ = true;
      timer_.cancel();
    });
  }

 private:
  std::map<std::string, ino_t> list() const {
    std::map<std::string, ino_t> names;
    if (DIR* dir = ::opendir(folder_.c_str())) {
      while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') names.emplace(entry->d_name, entry->d_ino);
      ::closedir(dir);
    }
    return names;
  }

  const std::string folder_;
  std::function<void(const std::string&)> appeared_;
  asio::steady_timer timer_;
  std::map<std::string, ino_t> seen_;
  bool stopped_ = false;
};

// Ends the watch when the caller lets go (the strand may still hold the watch).
template <class Watch>
class folder_watch_handle final : public folder_watch {
 public:
  explicit folder_watch_handle(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}
  ~folder_watch_handle() override { watch_->stop(); }

 private:
  std::shared_ptr<Watch> watch_;
};

}  // namespace

}  // namespace detail

std::shared_ptr<folder_watch> watch_folder(const std::string& folder, std::function<void(const std::string&)> appeared) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return nullptr;
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd >= 0 && inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_CREATE) >= 0) {
    auto watch = std::make_shared<detail::folder_watch_impl>(fd, std::move(appeared));
    detail::post_to_strand([watch] { watch->start(); });
    return std::make_shared<detail::folder_watch_handle<detail::folder_watch_impl>>(watch);
  }
  if (fd >= 0) ::close(fd);
  auto scan = std::make_shared<detail::folder_scan_impl>(folder, std::move(appeared));
  detail::post_to_strand([scan] { scan->start(); });
  return std::make_shared<detail::folder_watch_handle<detail::folder_scan_impl>>(scan);
}

}  // namespace rpcx
