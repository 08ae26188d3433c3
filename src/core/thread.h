#pragma once

#include <cstddef>
#include <functional>
#include <memory>

/// A joinable thread created with a given stack size (std::thread cannot set one).
class WorkerThread {
 public:
  WorkerThread();
  ~WorkerThread();  // joins if still running
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  /// Starts body on a new thread; throws std::system_error when the thread cannot be created.
  void Start(std::function<void()> body, size_t stack_size);
  void Join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
