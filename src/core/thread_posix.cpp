/*
 * Runs a function on a pthread created with a chosen stack size, joined on request or at
 * destruction.
 */
#include "core/thread.h"

#include <pthread.h>

#include <system_error>
#include <utility>

struct WorkerThread::Impl {
  std::function<void()> body;
  pthread_t id{};
  bool running = false;

  // Trampoline: pthread_create hands the Impl pointer back here, which calls the stored body.
  static void* Run(void* self) {
    static_cast<Impl*>(self)->body();
    return nullptr;
  }
};

WorkerThread::WorkerThread() : impl_(std::make_unique<Impl>()) {}

WorkerThread::~WorkerThread() { Join(); }

void WorkerThread::Start(std::function<void()> body, size_t stack_size) {
  impl_->body = std::move(body);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, stack_size);
  if (error == 0) error = pthread_create(&impl_->id, &attributes, &Impl::Run, impl_.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), "cannot create a worker thread");
  }
  // Set only after creation succeeds, so Join and the destructor skip a thread that never started.
  impl_->running = true;
}

void WorkerThread::Join() {
  if (!impl_->running) return;
  pthread_join(impl_->id, nullptr);
  impl_->running = false;
}
