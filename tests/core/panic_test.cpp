/*
 * Checks how a failure is reported, named, classified and contained. Each case does its work on a
 * thread of its own, because the expected text depends on that thread's name and because
 * cancellation ends the thread it hits. Results leave through variables captured by reference or
 * through the thread's return value, and are compared only after the join, when the thread can no
 * longer write them.
 */
#include "core/panic.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/os_thread.hpp"

namespace velmora::core {
namespace {

// The report names the thread by the full name it was started with, not by
// the 15 bytes the kernel keeps of it.
TEST(Panic, WritesOneReportNamingTheThreadAndThrowsPanicWithTheMessage) {
  std::string report;
  OsThread::start("velmora-worker-3000", [&] {
    ::testing::internal::CaptureStderr();
    try {
      panic("queue exploded");
      ADD_FAILURE() << "panic returned";
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), "queue exploded");
      EXPECT_STREQ(p.what(), "queue exploded");
    }
    report = ::testing::internal::GetCapturedStderr();
  }).join();
  // Comparing the whole captured text also catches a second report or stray output, which a
  // substring search would let pass.
  EXPECT_EQ(report, "thread 'velmora-worker-3000' panicked: queue exploded\n");
}

// A plain std::thread has no name recorded by OsThread, so the lookup has to ask the system;
// clearing that name as well leaves only the placeholder.
TEST(Panic, ThreadNameFallsBackToTheOperatingSystemName) {
  std::string os_named, unnamed;
  std::thread([&] {
    pthread_setname_np(pthread_self(), "os-named");
    os_named = current_thread_name();
    pthread_setname_np(pthread_self(), "");
    unnamed = current_thread_name();
  }).join();
  EXPECT_EQ(os_named, "os-named");
  EXPECT_EQ(unnamed, "<unnamed>");
}

struct ClassifyCase {
  const char* name;
  std::function<void()> raise;
  Failure::Kind kind;
  std::string message;
  std::string report;  // what the classifier itself writes to standard error
};

class ClassifyCurrentException : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyCurrentException, MapsEachKindAndReportsOnlyWhatWasNotReported) {
  const ClassifyCase& c = GetParam();
  // Filled in on the other thread; the join below orders those writes before the comparisons.
  Failure failure{};
  std::string report;
  OsThread::start("classifier", [&] {
    try {
      c.raise();
      ADD_FAILURE() << "nothing thrown";
    } catch (...) {
      ::testing::internal::CaptureStderr();
      // Must run inside the handler, since the exception being classified is current only there.
      failure = classify_current_exception("the default text");
      report = ::testing::internal::GetCapturedStderr();
    }
  }).join();
  EXPECT_EQ(failure.kind, c.kind);
  EXPECT_EQ(failure.message, c.message);
  EXPECT_EQ(report, c.report);
}

// An exception already of type Panic adds no output, and neither do the two memory kinds; the
// others are reported here. The thrown 7 carries no text, so both its message and its report use
// the default text, as an empty Panic does for its message.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ClassifyCurrentException,
    ::testing::Values(
        ClassifyCase{"Panic", [] { throw Panic("reported when raised"); }, Failure::Kind::panic,
                     "reported when raised", ""},
        ClassifyCase{"PanicWithoutText", [] { throw Panic(""); }, Failure::Kind::panic, "the default text", ""},
        ClassifyCase{"BadAlloc", [] { throw std::bad_alloc(); }, Failure::Kind::out_of_memory, "std::bad_alloc", ""},
        ClassifyCase{"LengthError", [] { throw std::length_error("too long"); }, Failure::Kind::out_of_memory,
                     "too long", ""},
        ClassifyCase{"StdException", [] { throw std::runtime_error("foreign"); }, Failure::Kind::panic, "foreign",
                     "thread 'classifier' panicked: foreign\n"},
        ClassifyCase{"NotAnException", [] { throw 7; }, Failure::Kind::panic, "the default text",
                     "thread 'classifier' panicked: the default text\n"}),
    [](const ::testing::TestParamInfo<ClassifyCase>& info) { return std::string(info.param.name); });

// Thread cancellation unwinds through the boundary to the thread's start; a
// boundary that swallowed it would make the C library abort the process.
TEST(ContainPanic, LetsThreadCancellationThrough) {
  // Static because the thread function is a lambda converted to a plain function pointer, which
  // cannot capture a local.
  static std::atomic<bool> passed_the_boundary{false};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void*) -> void* {
                  contain_panic([] {
                    // With the default deferred cancellation this only records the request; the
                    // unwinding starts at pthread_testcancel.
                    pthread_cancel(pthread_self());
                    pthread_testcancel();
                  });
                  passed_the_boundary = true;
                  return nullptr;
                },
                nullptr),
            0);
  void* result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  // A thread that returned normally would yield nullptr, so this value shows that cancellation
  // ended it.
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_FALSE(passed_the_boundary);
}

}  // namespace
}  // namespace velmora::core
