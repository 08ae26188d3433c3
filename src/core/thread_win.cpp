/*
 * Windows counterpart of the worker thread: CreateThread with a stack reservation, joined by
 * waiting on its handle and closing it.
 */
#include <windows.h>

#include <system_error>
#include <utility>

#include "core/thread.h"

struct WorkerThread::Impl {
  std::function<void()> body;
  HANDLE handle = nullptr;

  static DWORD WINAPI Run(LPVOID self) {
    static_cast<Impl*>(self)->body();
    return 0;
  }
};

WorkerThread::WorkerThread() : impl_(std::make_unique<Impl>()) {}

WorkerThread::~WorkerThread() { Join(); }

// Created suspended and then resumed: the handle is stored before the body can run.
void WorkerThread::Start(std::function<void()> body, size_t stack_size) {
  impl_->body = std::move(body);
  // STACK_SIZE_PARAM_IS_A_RESERVATION makes stack_size the reserved stack size rather than the
  // initially committed one.
  impl_->handle = CreateThread(nullptr, stack_size, &Impl::Run, impl_.get(),
                               CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (impl_->handle == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "cannot create a worker thread");
  }
  ResumeThread(impl_->handle);
}

void WorkerThread::Join() {
  // A null handle means the thread was never started or is already joined, which makes a second
  // Join a no-op.
  if (impl_->handle == nullptr) return;
  WaitForSingleObject(impl_->handle, INFINITE);
  CloseHandle(impl_->handle);
  impl_->handle = nullptr;
}
