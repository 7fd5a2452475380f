/*
 * Lets processes of one user wake each other through datagram sockets in a per-name directory.
 * start binds a randomly named socket there and starts a thread that polls it together with an
 * eventfd; postNotification lists the directory and sends one byte to each socket it finds. The
 * observer and its thread share one State through shared_ptr, so the State and its socket live
 * until both have let go. The destructor ends the thread by writing to the eventfd.
 */
#include "Platform/Notifications.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Platform/UniqueFd.hpp"
#include "Platform/Uuid.hpp"

namespace netloom::platform {

namespace {

constexpr std::string_view socketSuffix = ".sock";

// Long paths do not fit sockaddr_un; the directory's descriptor under /proc keeps them short.
bool makeAddress(int dirFd, const std::filesystem::path& dir, const std::string& name,
                 sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::string path = (dir / name).string();
  // When dir/name does not fit in sun_path, the entry is reached through the open directory
  // descriptor instead, which keeps the path short whatever the directory's length; if even that
  // does not fit, no address is made.
  if (path.size() >= sizeof address.sun_path) {
    path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
    if (path.size() >= sizeof address.sun_path) return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool hasSocketSuffix(std::string_view name) {
  // The stem must not be empty, so an entry named just ".sock" is skipped.
  return name.size() > socketSuffix.size() && name.ends_with(socketSuffix);
}

}  // namespace

struct NotificationObserver::State {
  UniqueFd socket;
  UniqueFd stopEvent;
  UniqueFd dirFd;
  std::filesystem::path dir;
  std::string socketName;
  std::function<void()> handler;
  std::thread thread;

  ~State() { removeSocket(); }

  void removeSocket() {
    // Resetting dirFd makes the unlink happen at most once, even when both the destructor's
    // handler-side branch and ~State call this.
    if (dirFd) ::unlinkat(dirFd.get(), socketName.c_str(), 0);
    dirFd.reset();
  }

  static void listen(const std::shared_ptr<State>& self) {
    pollfd fds[2] = {{self->socket.get(), POLLIN, 0}, {self->stopEvent.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Once the stop event is seen the loop ends, even when datagrams are waiting too.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      char drain[64];
      bool woken = false;
      while (::recv(self->socket.get(), drain, sizeof drain, MSG_DONTWAIT) >= 0) woken = true;
      if (woken && self->handler) self->handler();
    }
  }
};

bool isValidNotificationName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

NotificationObserver::NotificationObserver(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<NotificationObserver>, PrivateDirectoryError> NotificationObserver::start(
    const std::filesystem::path& runtimeDir, std::string_view name, std::function<void()> handler) {
  auto failure = [](PrivateDirectoryFailure f, int e) {
    return std::unexpected(PrivateDirectoryError{f, e});
  };
  if (!isValidNotificationName(name)) return failure(PrivateDirectoryFailure::unsafe, EINVAL);
  const auto dir = runtimeDir / std::string(name);
  if (auto ok = ensurePrivateDirectory(dir); !ok) return std::unexpected(ok.error());

  auto state = std::make_shared<State>();
  state->dir = dir;
  state->handler = std::move(handler);
  state->dirFd.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!state->dirFd) return failure(PrivateDirectoryFailure::unsafe, errno);
  state->socket.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  state->stopEvent.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->socket || !state->stopEvent) return failure(PrivateDirectoryFailure::createFailed, errno);

  // The random name keeps observers of one name apart; the directory's 0700 keeps others out,
  // and the chmod below narrows the socket itself.
  const auto uuid = makeRandomUuidText();
  // Keeps characters 0–7, 9–12 and 14–17 of the UUID text, sixteen in all.
  state->socketName = uuid.substr(0, 8) + uuid.substr(9, 4) + uuid.substr(14, 4) + std::string(socketSuffix);
  sockaddr_un address{};
  if (!makeAddress(state->dirFd.get(), dir, state->socketName, address)) {
    return failure(PrivateDirectoryFailure::createFailed, ENAMETOOLONG);
  }
  if (::bind(state->socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int e = errno;
    state->dirFd.reset();  // nothing of ours to unlink
    return failure(PrivateDirectoryFailure::createFailed, e);
  }
  ::fchmodat(state->dirFd.get(), state->socketName.c_str(), 0600, 0);
  // The thread holds its own reference to state, so State outlives the observer while the thread
  // still runs.
  state->thread = std::thread([state] { State::listen(state); });
  return std::unique_ptr<NotificationObserver>(new NotificationObserver(std::move(state)));
}

NotificationObserver::~NotificationObserver() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(state_->stopEvent.get(), &one, sizeof one);
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    // Ended from its own handler: the thread outlives us, but the socket must not, or a
    // caller that removes the directory next races with the thread's late unlink.
    state_->thread.detach();
    state_->removeSocket();
  } else {
    // join returns once listen has seen the stop event; ~State unlinks the socket when the last
    // reference goes.
    state_->thread.join();
  }
}

std::size_t postNotification(const std::filesystem::path& runtimeDir, std::string_view name) {
  if (!isValidNotificationName(name)) return 0;
  const auto dir = runtimeDir / std::string(name);
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd) return 0;
  struct stat dirInfo {};
  if (::fstat(dirFd.get(), &dirInfo) != 0 || dirInfo.st_uid != ::geteuid()) return 0;

  std::vector<std::string> names;
  // A duplicate is listed because closedir closes the descriptor it was given, and dirFd is still
  // needed; if the dup fails, nothing is listed and 0 is returned.
  if (const int copy = ::fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0); copy >= 0) {
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
      ::close(copy);
      return 0;
    }
    while (const dirent* entry = ::readdir(listing)) {
      if (hasSocketSuffix(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
  }
  UniqueFd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sender) return 0;
  std::size_t woken = 0;
  for (const auto& socketName : names) {
    struct stat st {};
    // Only entries that are sockets themselves are addressed, never a link or another file ending
    // in ".sock".
    if (::fstatat(dirFd.get(), socketName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(st.st_mode)) {
      continue;
    }
    sockaddr_un address{};
    if (!makeAddress(dirFd.get(), dir, socketName, address)) continue;
    const char byte = 1;
    const auto sent = ::sendto(sender.get(), &byte, 1, MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // EAGAIN means the observer's queue is full, so it has wake-ups waiting and counts as woken.
    // ECONNREFUSED means nothing is bound any more, so the leftover socket is removed.
    if (sent == 1 || errno == EAGAIN || errno == EWOULDBLOCK) {
      ++woken;
    } else if (errno == ECONNREFUSED) {
      ::unlinkat(dirFd.get(), socketName.c_str(), 0);
    }
  }
  return woken;
}

}  // namespace netloom::platform
