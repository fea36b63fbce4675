#include "network/thread/Dispatcher.h"

#include <utility>

namespace nuvra::thread {

struct Dispatcher::WindowRecord {
  win::WNDPROC previous = nullptr;
  std::weak_ptr<Dispatcher> dispatcher;
};

namespace {

constexpr char kPropertyName[] = "nuvra.thread.Dispatcher";
const uint32_t kDispatcherMessage = win::RegisterWindowMessageA("com.brevant.nuvra.dispatcher");

// Held while a window procedure reads a property record and while a detach
// frees one: a detach may run on any thread while the owner is inside the
// procedure.
std::mutex& RecordMutex() {
  static std::mutex m;
  return m;
}

// The dispatcher whose window procedure is running tasks on this thread.
thread_local const Dispatcher* t_running = nullptr;

class RunningScope {
 public:
  explicit RunningScope(const Dispatcher* d) : outer_(t_running) { t_running = d; }
  ~RunningScope() { t_running = outer_; }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;

 private:
  const Dispatcher* outer_;
};

}  // namespace

Dispatcher::Dispatcher(uint32_t posting) : posting_(posting), owner_thread_id_(win::GetCurrentThreadId()) {}

std::shared_ptr<Dispatcher> Dispatcher::Create(uint32_t posting) {
  std::shared_ptr<Dispatcher> d(new Dispatcher(posting));
  d->self_ = d;
  win::HWND window = win::CreateWindowExW(0, u"Static", nullptr, win::WS_DISABLED, 0, 0, 0, 0,
                                          win::HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (window == nullptr) return nullptr;

  auto record = std::make_unique<WindowRecord>();
  record->dispatcher = d;
  bool attached = false;
  {
    std::lock_guard<std::mutex> lock(RecordMutex());
    win::SetLastError(win::ERROR_SUCCESS);
    intptr_t previous = win::SetWindowLongPtrW(window, win::GWLP_WNDPROC, reinterpret_cast<intptr_t>(&WindowProc));
    if (previous != 0 || win::GetLastError() == win::ERROR_SUCCESS) {
      record->previous = reinterpret_cast<win::WNDPROC>(previous);
      attached = win::SetPropA(window, kPropertyName, record.get());
      if (!attached) win::SetWindowLongPtrW(window, win::GWLP_WNDPROC, previous);
    }
  }
  if (!attached) {
    win::DestroyWindow(window);
    return nullptr;
  }
  d->window_ = window;
  d->record_ = std::move(record);
  return d;
}

Dispatcher::~Dispatcher() { DetachWindow(); }

bool Dispatcher::Dispatch(const std::shared_ptr<Task>& task, bool async) {
  if (!task) return false;
  const bool on_owner = win::GetCurrentThreadId() == owner_thread_id_;
  bool was_empty = false;
  win::HWND window;
  {
    ScopedLock lock(*this);
    if (stopped_.load()) return false;
    if (!on_owner) {
      was_empty = waiting_.empty();
      waiting_.push_back(task);
    }
    window = window_;
  }
  if (on_owner) {
    task->Run();
    return true;
  }
  // A non-empty list means a wake-up is already on its way.
  if (async && !was_empty) return true;
  // Held across a synchronous send, so the dispatcher outlives the wait.
  std::shared_ptr<Dispatcher> self = self_.lock();
  if (!self || window == nullptr) return true;
  if (!async) {
    win::SendMessageW(window, kDispatcherMessage, 0, 0);
  } else if (posting_ != 0) {
    win::PostMessageW(window, kDispatcherMessage, 0, 0);
  } else {
    win::SendNotifyMessageW(window, kDispatcherMessage, 0, 0);
  }
  return true;
}

void Dispatcher::Stop() {
  {
    ScopedLock lock(*this);
    stopped_.store(true);
    DetachWindow();
  }
  RunWaitingTasks();  // stopped: only releases them
}

void Dispatcher::RunWaitingTasks() {
  std::vector<std::shared_ptr<Task>> tasks;
  bool stopped;
  {
    ScopedLock lock(*this);
    tasks.swap(waiting_);
    stopped = stopped_.load();
  }
  for (std::shared_ptr<Task>& task : tasks) {
    if (stopped) break;
    try {
      task->Run();
    } catch (...) {
      // A failing task must not keep the ones behind it from running.
    }
    task.reset();
    stopped = stopped_.load();
  }
}

void Dispatcher::DetachWindow() {
  win::HWND window = window_;
  window_ = nullptr;
  if (window == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(RecordMutex());
    if (win::RemovePropA(window, kPropertyName) != nullptr) {
      win::SetWindowLongPtrW(window, win::GWLP_WNDPROC, reinterpret_cast<intptr_t>(record_->previous));
    } else {
      win::SetWindowLongPtrW(window, win::GWLP_WNDPROC, 0);
    }
    record_.reset();
  }
  if (win::GetCurrentThreadId() == owner_thread_id_) {
    // A sender blocked on the message this thread is serving right now would
    // otherwise wait for the tasks that are about to be discarded.
    if (t_running == this) win::ReplyMessage(0);
    win::DestroyWindow(window);  // answers every send still queued for it
  } else {
    win::SendNotifyMessageW(window, win::WM_CLOSE, 0, 0);
  }
}

intptr_t Dispatcher::WindowProc(win::HWND window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  bool attached = false;
  win::WNDPROC previous = nullptr;
  std::weak_ptr<Dispatcher> weak;
  {
    std::lock_guard<std::mutex> lock(RecordMutex());
    if (auto* record = static_cast<WindowRecord*>(win::GetPropA(window, kPropertyName))) {
      attached = true;
      previous = record->previous;
      weak = record->dispatcher;
    }
  }
  if (message != kDispatcherMessage) {
    return attached ? win::CallWindowProcW(previous, window, message, wparam, lparam)
                    : win::DefWindowProcW(window, message, wparam, lparam);
  }
  if (!attached) return 0;
  try {
    if (std::shared_ptr<Dispatcher> d = weak.lock()) {
      RunningScope running(d.get());
      d->RunWaitingTasks();
    }
  } catch (...) {
    // Nothing may unwind through the message loop.
  }
  return 0;
}

}  // namespace nuvra::thread
