#include "core/kernel_view.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmora::core {
namespace {

// Reads /proc/self/task/<tid>/<file> into `buffer`; false where it cannot.
bool read_task_file(const char* tid, const char* file, char (&buffer)[512]) noexcept {
#if defined(__linux__)
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%s/%s", tid, file);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t length = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (length <= 0) return false;
  buffer[length] = '\0';
  return true;
#else
  (void)tid, (void)file, (void)buffer;
  return false;
#endif
}

// The state letter of thread `tid` of this process in /proc (R running or
// ready to run, S or D waiting for an event, ...), or 0 where it cannot be told.
char thread_state(const char* tid) noexcept {
  char buffer[512];
  if (!read_task_file(tid, "stat", buffer)) return 0;
  // "tid (name) state ...": the name may hold anything, so look after the last ')'.
  const char* close_paren = std::strrchr(buffer, ')');
  if (close_paren == nullptr || close_paren[1] != ' ') return 0;
  return close_paren[2];
}

// A futex call whose first argument is the one word it waits on.
bool is_single_futex_call(long number) noexcept {
#if defined(SYS_futex)
  if (number == SYS_futex) return true;
#endif
#if defined(SYS_futex_time64)
  if (number == SYS_futex_time64) return true;
#endif
  return false;
}

// A wait on several words at once: no one word says what it waits for.
bool is_multiple_futex_call(long number) noexcept {
#if defined(SYS_futex_waitv)
  if (number == SYS_futex_waitv) return true;
#endif
  (void)number;
  return false;
}

}  // namespace

ThreadWait kernel_view(int tid) noexcept {
  if (tid == 0) return {};
  char name[16];
  std::snprintf(name, sizeof name, "%d", tid);
  switch (thread_state(name)) {
    case 'R':
      return {KernelView::runs};
    case 'S':
      break;  // waiting for an event: for which, below
    default:
      // Uninterruptible waits (D) are mostly short turns of the kernel's own
      // locks (the address space's, while other threads fault or map
      // memory), handed over as a futex is; and unknown, stopped, ...
      return {};
  }
  // "number args... sp pc" while in a system call, "-1 sp pc" while blocked
  // outside one, "running" while running (it woke after the state was read).
  char buffer[512];
  if (!read_task_file(name, "syscall", buffer)) return {};
  if (std::strncmp(buffer, "running", 7) == 0) return {KernelView::runs};
  char* end = nullptr;
  const long number = std::strtol(buffer, &end, 10);
  if (end == buffer || number < 0 || is_multiple_futex_call(number)) return {};
  if (!is_single_futex_call(number)) return {KernelView::waits_in_a_call};
  // The arguments follow in hexadecimal; the first is the futex word.
  char* word_end = nullptr;
  const unsigned long long word = std::strtoull(end, &word_end, 16);
  if (word_end == end || word == 0) return {};
  return {KernelView::waits_in_a_futex, static_cast<std::uintptr_t>(word)};
}

bool another_thread_runs() noexcept {
#if defined(__linux__)
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return true;
  char own[16];
  std::snprintf(own, sizeof own, "%ld", static_cast<long>(::syscall(SYS_gettid)));
  bool found = false;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.' || std::strcmp(entry->d_name, own) == 0) continue;
    if (thread_state(entry->d_name) == 'R') {
      found = true;
      break;
    }
  }
  closedir(tasks);
  return found;
#else
  return true;
#endif
}

}  // namespace velmora::core
