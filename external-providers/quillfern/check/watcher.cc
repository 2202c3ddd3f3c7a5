/*
 * Turns inotify events into batches of changed source paths. New puts a watch on each directory
 * through addTree; Next then polls the descriptor and lets drain translate events into paths.
 * dirs_ maps a watch descriptor back to its directory, and known_ remembers files so that a
 * vanished directory or a lost event can still be reported by file name. No thread runs between
 * calls to Next: events wait in the kernel's queue and go into the following batch.
 */
#include "external-providers/quillfern/check/watcher.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/filepath.h"

namespace quillfern::check {
namespace {

namespace fs = std::filesystem;

// Writes show up when the file is closed, not while they are in progress. IN_CREATE is needed for
// names that appear without a write, such as a FIFO or a link, and IN_ONLYDIR refuses anything
// that is not a directory.
constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE_SELF | IN_ONLYDIR;

base::Error ErrnoError(const std::string& what) {
  return base::Error::New(what + ": " + base::ErrnoText(errno));
}

}  // namespace

base::Result<std::unique_ptr<ProjectWatcher>> ProjectWatcher::New(
    const std::string& root, const std::vector<std::string>& skipDirs, Settings settings) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return ErrnoError("inotify");
  // From here the watcher owns fd, so its destructor closes it on the error return below too.
  std::unique_ptr<ProjectWatcher> w(new ProjectWatcher(root, skipDirs, settings, fd));
  w->addTree(root, nullptr);
  // addTree reports no failure itself; an empty map means that not even the root could be watched.
  if (w->dirs_.empty()) return ErrnoError("cannot watch " + root);
  return w;
}

// candidates_ is built from the member root_, so root_ must stay declared before it.
ProjectWatcher::ProjectWatcher(std::string root, std::vector<std::string> skipDirs,
                               Settings settings, int fd)
    : root_(std::move(root)),
      candidates_(root_),
      skipDirs_(std::move(skipDirs)),
      settings_(settings),
      fd_(fd) {}

// Closing the inotify descriptor also removes its watches.
ProjectWatcher::~ProjectWatcher() { close(fd_); }

bool ProjectWatcher::skipped(const std::string& dir) const {
  if (candidates_.SkipsDirectory(dir)) return true;
  // Compares whole strings, so a configured folder must be spelled exactly as the walk builds its
  // path. Folders below it need no entry, because addTree does not descend into it.
  return std::find(skipDirs_.begin(), skipDirs_.end(), dir) != skipDirs_.end();
}

void ProjectWatcher::addTree(const std::string& dir, std::set<std::string>* found) {
  // The root itself is always watched, even when nothing in it is a
  // candidate: a watch of nothing is no failure.
  if (dir != root_ && skipped(dir)) return;
  // The watch comes before the listing, so a file created in between is listed or raises an event;
  // if both happen, the set keeps one entry.
  int wd = inotify_add_watch(fd_, dir.c_str(), kMask);
  if (wd < 0) return;  // gone again, or unreadable: nothing to analyse there either
  // Watching a directory again returns the same descriptor, so a rescan just overwrites the entry.
  dirs_[wd] = dir;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    std::string path = it->path().string();
    // Linked directories are not followed; a link to a parent would otherwise make the walk go
    // round in circles.
    if (it->is_directory(kind) && !it->is_symlink(kind)) {
      addTree(path, found);
    } else if (candidates_.IsCandidate(path) && it->is_regular_file(kind)) {
      known_.insert(path);
      if (found) found->insert(path);
    }
  }
}

// Reads until the queue is empty, which the non-blocking descriptor signals with EAGAIN, so that
// error counts as success.
bool ProjectWatcher::drain(std::set<std::string>& changed) {
  alignas(struct inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (n == 0) return true;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      // Advances before any continue below; len is the size of the padded name that follows the
      // event.
      p += sizeof(struct inotify_event) + ev->len;
      // Must be tested before the directory lookup, since an overflow event belongs to no watch.
      if (ev->mask & IN_Q_OVERFLOW) {
        // Events were lost: everything may have changed.
        changed.insert(known_.begin(), known_.end());
        addTree(root_, &changed);
        continue;
      }
      if (ev->mask & IN_IGNORED) {
        dirs_.erase(ev->wd);
        continue;
      }
      auto dir = dirs_.find(ev->wd);
      // Drops events still queued for a watch that was removed, and events about the watched
      // directory itself, which carry no name.
      if (dir == dirs_.end() || ev->len == 0) continue;
      std::string path = dir->second + "/" + ev->name;
      if (ev->mask & IN_ISDIR) {
        if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
          // Files put there before the watch existed raise no event of their own, so the scan adds
          // them to the batch directly.
          addTree(path, &changed);
        } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
          // Its files are gone from here; a directory moved elsewhere keeps
          // its watch, which would report under the old name, so drop it.
          for (auto it = known_.begin(); it != known_.end();) {
            if (base::filepath::Contains(path, *it)) {
              changed.insert(*it);
              it = known_.erase(it);
            } else {
              ++it;
            }
          }
          for (auto it = dirs_.begin(); it != dirs_.end();) {
            if (base::filepath::Contains(path, it->second)) {
              inotify_rm_watch(fd_, it->first);
              it = dirs_.erase(it);
            } else {
              ++it;
            }
          }
        }
        continue;
      }
      if (!candidates_.IsCandidate(path)) continue;
      // A rename within the project arrives as two events, so the old and the new path are both
      // reported if they are candidates.
      if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
        known_.erase(path);
        changed.insert(path);
      } else if (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE)) {
        known_.insert(path);
        changed.insert(path);
      }
    }
  }
}

base::Result<std::vector<std::string>> ProjectWatcher::Next(const base::Context& ctx) {
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return ErrnoError("eventfd");
  // The eventfd stays readable once written, so a context that ends between the check at the top
  // of the loop and poll still wakes it.
  base::Subscription sub = ctx.OnDone([wake] {
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  });
  std::set<std::string> changed;
  std::optional<std::chrono::steady_clock::time_point> first;
  base::Error err;
  for (;;) {
    if (ctx.Done()) {
      err = ctx.Err();
      break;
    }
    // Without an open batch there is no time limit. Afterwards the wait is the quiet time or what
    // is left of the longest time, whichever is shorter: with 300 and 3000 ms, 2900 ms into a
    // batch it is 100 ms. A negative value is raised to 0 because poll would take it as no limit.
    int timeout = -1;
    if (first) {
      auto left = settings_.longest - (std::chrono::steady_clock::now() - *first);
      auto wait = std::min<std::chrono::steady_clock::duration>(settings_.quiet, left);
      timeout = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    }
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = ErrnoError("poll");
      break;
    }
    if (n == 0) break;             // quiet long enough (only reachable with a batch open)
    if (fds[1].revents) continue;  // ctx ended: checked at the top
    if (!drain(changed)) {
      err = ErrnoError("reading file events");
      break;
    }
    // Events that concern no candidate do not open a batch, though in an open one they restart the
    // quiet time.
    if (!changed.empty() && !first) first = std::chrono::steady_clock::now();
    // A steady stream of events would keep poll from ever timing out, so the limit is checked here
    // as well.
    if (first && std::chrono::steady_clock::now() - *first >= settings_.longest) break;
  }
  // Unsubscribes before closing, or the callback could write to a descriptor number that is closed
  // or already reused.
  sub.Reset();
  close(wake);
  if (err) return err;
  return std::vector<std::string>(changed.begin(), changed.end());
}

}  // namespace quillfern::check
