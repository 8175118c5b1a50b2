#include "core/os_thread.hpp"

#include <sched.h>

#include <memory>
#include <system_error>
#include <utility>

namespace velmora::core {
namespace {

thread_local std::string t_name;

// What the kernel keeps of a thread's name: 15 bytes and the terminator.
std::string kernel_name(const std::string& name) { return name.substr(0, 15); }

struct Launch {
  std::string name;
  std::function<void()> body;
};

void* thread_entry(void* arg) {
  std::unique_ptr<Launch> launch(static_cast<Launch*>(arg));
  t_name = std::move(launch->name);
  pthread_setname_np(pthread_self(), kernel_name(t_name).c_str());
  launch->body();
  return nullptr;
}

// RAII for pthread_attr_t.
class ThreadAttributes {
 public:
  explicit ThreadAttributes(std::size_t stack_size) {
    if (int err = pthread_attr_init(&attr_); err != 0) throw std::system_error(err, std::generic_category());
    if (int err = pthread_attr_setstacksize(&attr_, stack_size); err != 0) {
      pthread_attr_destroy(&attr_);
      throw std::system_error(err, std::generic_category());
    }
  }
  ~ThreadAttributes() { pthread_attr_destroy(&attr_); }
  const pthread_attr_t* get() const noexcept { return &attr_; }

 private:
  pthread_attr_t attr_;
};

}  // namespace

OsThread OsThread::start(std::string name, std::function<void()> body, std::size_t stack_size) {
  ThreadAttributes attributes(stack_size);
  const std::string short_name = kernel_name(name);
  auto owned = std::make_unique<Launch>(Launch{std::move(name), std::move(body)});
  pthread_t handle;
  if (int err = pthread_create(&handle, attributes.get(), &thread_entry, owned.get()); err != 0) {
    throw std::system_error(err, std::generic_category());
  }
  owned.release();  // the new thread owns it now
  // Not yet joined or detached, so the handle stays valid even if the
  // thread has already ended (the write then fails, harmlessly).
  pthread_setname_np(handle, short_name.c_str());
  return OsThread(handle);
}

OsThread::OsThread(OsThread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

OsThread::~OsThread() {
  if (joinable_) pthread_detach(handle_);
}

void OsThread::join() noexcept {
  if (std::exchange(joinable_, false)) pthread_join(handle_, nullptr);
}

const std::string& OsThread::current_name() noexcept { return t_name; }

int OsThread::current_cpu() noexcept {
#if defined(__linux__)
  return sched_getcpu();
#else
  return -1;
#endif
}

}  // namespace velmora::core
