/*
 * Gives each thread windows, messages and timers in the manner of the Win32 user API, on top of a
 * shared window table and one ThreadQueue per thread. A message sent to the caller's own window
 * runs its procedure directly; one for another thread's window goes through that thread's queue
 * and runs when that thread next gets, peeks, pumps or waits for a send of its own. Procedures can
 * therefore be re-entered at those points. A window's procedure, styles, user data and properties
 * are guarded by the table's mutex, which is released before a procedure is called.
 */
#include "platform/user/user.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/user/WindowAnnouncement.h"
#include "platform/user/thread_queue.h"
#include "platform/user/window_table.h"

namespace win {
namespace internal {

namespace {
FaultHookSlot<>& Faults() {
  static FaultHookSlot<> slot;
  return slot;
}
}  // namespace

uint32_t InjectedFault(std::string_view call) { return Faults().Ask(call); }

}  // namespace internal

namespace {

using internal::SentMessage;
using internal::ThreadQueue;
using internal::Window;
using internal::WindowTable;

HWND const kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));

// Answers every send still waiting in `sends` with 0.
void AnswerAll(const std::vector<std::shared_ptr<SentMessage>>& sends) {
  for (const auto& s : sends) ThreadQueue::Reply(*s, 0);
}

// The thread's queue lives as long as the thread: at its end the queue
// refuses everything, its waiting senders get 0 and its windows vanish.
struct QueueHolder {
  std::shared_ptr<ThreadQueue> queue;
  ~QueueHolder() {
    if (!queue) return;
    // Closing first makes later sends fail at once, so none can be queued after the waiting ones
    // were answered. The windows then go without WM_DESTROY or WM_NCDESTROY: no procedure is
    // called here.
    AnswerAll(queue->Close());
    for (const auto& w : WindowTable::Instance().RemoveThreadWindows(queue->thread_id())) {
      w->dead.store(true);
      internal::WithdrawWindow(w->handle);
    }
  }
};
thread_local QueueHolder t_queue;

// The cross-thread send being served on this thread, for ReplyMessage.
thread_local SentMessage* t_serving = nullptr;

// The calling thread's queue, made on first use; null (last error set) when
// it cannot be made. A failure is not remembered: the next call tries again.
const std::shared_ptr<ThreadQueue>& CurrentQueue() {
  if (!t_queue.queue) t_queue.queue = ThreadQueue::Make();
  return t_queue.queue;
}

bool OwnedByCaller(const Window& w) { return w.owner_thread == GetCurrentThreadId(); }

intptr_t CallProc(const std::shared_ptr<Window>& w, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  WNDPROC proc;
  {
    // The pointer is copied out and the lock dropped before the call, because the procedure may
    // itself call SetWindowLongPtrW or GetPropA, which lock the same mutex and would deadlock. A
    // procedure replaced during the call takes effect from the next message.
    std::lock_guard<std::mutex> lock(WindowTable::Instance().mutex());
    proc = w->proc;
  }
  return proc != nullptr ? proc(w->handle, message, wparam, lparam)
                         : DefWindowProcW(w->handle, message, wparam, lparam);
}

// Runs one message sent from another thread and answers its sender, also
// when the procedure throws.
class ServedSend {
 public:
  // Sends nest when a procedure waits for a send of its own and serves another meanwhile, so the
  // outer one is kept and put back; ReplyMessage then answers the innermost. If the procedure has
  // already replied, the destructor's Reply changes nothing.
  explicit ServedSend(SentMessage* m) : message_(m), outer_(t_serving) { t_serving = m; }
  ~ServedSend() {
    t_serving = outer_;
    ThreadQueue::Reply(*message_, result_);
  }
  ServedSend(const ServedSend&) = delete;
  ServedSend& operator=(const ServedSend&) = delete;
  void set_result(intptr_t r) { result_ = r; }

 private:
  SentMessage* message_;
  SentMessage* outer_;
  intptr_t result_ = 0;
};

// True when there was one to serve.
bool ServeSent(ThreadQueue& q) {
  bool served_any = false;
  while (std::shared_ptr<SentMessage> m = q.PopSent()) {
    served_any = true;
    // Set up before the lookup: if the window is gone by now, the sender still gets its 0 instead
    // of waiting forever.
    ServedSend served(m.get());
    std::shared_ptr<Window> w = WindowTable::Instance().Find(m->hwnd);
    if (w && OwnedByCaller(*w)) served.set_result(CallProc(w, m->message, m->wparam, m->lparam));
  }
  return served_any;
}

MSG MakeMsg(HWND window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  return MSG{window, message, wparam, lparam, static_cast<uint32_t>(GetTickCount64()), POINT{0, 0}};
}

bool FoldedEquals(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Checks a GetMessageW/PeekMessageW filter: null, -1 or a window of the caller.
bool FilterValid(HWND filter) {
  if (filter == nullptr || filter == kThreadMessagesOnly) return true;
  std::shared_ptr<Window> w = WindowTable::Instance().Find(filter);
  if (w && OwnedByCaller(*w)) return true;
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return false;
}

}  // namespace

uint32_t RegisterWindowMessageA(const char* name) {
  if (name == nullptr || *name == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  static std::mutex mutex;
  static std::unordered_map<std::string, uint32_t>* ids = new std::unordered_map<std::string, uint32_t>;
  static uint32_t next = 0xC000;
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::lock_guard<std::mutex> lock(mutex);
  auto it = ids->find(key);
  // The lookup comes before the range check, so known names keep working when the 16384 ids from
  // 0xC000 to 0xFFFF are used up. Names are folded first: "Foo" and "FOO" share one id.
  if (it != ids->end()) return it->second;
  if (next > 0xFFFF) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  ids->emplace(std::move(key), next);
  return next++;
}

uint16_t RegisterClassExW(const WNDCLASSEXW* wc) {
  if (wc == nullptr || wc->cbSize != sizeof(WNDCLASSEXW) || wc->lpfnWndProc == nullptr ||
      wc->lpszClassName == nullptr || *wc->lpszClassName == u'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  uint16_t atom = WindowTable::Instance().RegisterClass(wc->lpszClassName, *wc);
  if (atom == 0) SetLastError(ERROR_CLASS_ALREADY_EXISTS);
  return atom;
}

HWND CreateWindowExW(uint32_t ex_style, const char16_t* class_name, const char16_t* window_name,
                     uint32_t style, int32_t x, int32_t y, int32_t width, int32_t height, HWND parent,
                     void* menu, HMODULE instance, void* param) {
  if (uint32_t fault = internal::InjectedFault("CreateWindowExW")) {
    SetLastError(fault);
    return nullptr;
  }
  WindowTable& table = WindowTable::Instance();
  WNDPROC proc = nullptr;
  if (class_name == nullptr || !table.FindClass(class_name, &proc)) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  if (parent != nullptr && parent != HWND_MESSAGE && !table.Find(parent)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  const std::shared_ptr<ThreadQueue>& queue = CurrentQueue();
  if (!queue) return nullptr;

  auto w = std::make_shared<Window>();
  w->owner_thread = queue->thread_id();
  w->owner = queue;
  w->proc = proc;
  internal::InitWindowState(w.get(), parent, style, ex_style, x, y, width, height, window_name);
  // In the table before the first message, so the procedure can already use the handle in calls
  // such as SetPropA.
  HWND handle = table.Add(w);

  CREATESTRUCTW cs{param, instance, menu, parent, height, width, y, x, style, window_name, class_name, ex_style};
  // A 0 here refuses the window. It gets WM_NCDESTROY but no WM_DESTROY, and destroying is set
  // first so that a DestroyWindow from inside that message fails instead of tearing down twice.
  if (CallProc(w, WM_NCCREATE, 0, reinterpret_cast<intptr_t>(&cs)) == 0) {
    w->destroying = true;
    CallProc(w, WM_NCDESTROY, 0, 0);
    AnswerAll(queue->ForgetWindow(*w));
    table.Remove(handle);
    return nullptr;
  }
  if (CallProc(w, WM_CREATE, 0, reinterpret_cast<intptr_t>(&cs)) == -1) {
    DestroyWindow(handle);
    return nullptr;
  }
  // WM_CREATE may have destroyed the window itself; announcing it then would leave a note after
  // its withdrawal had already run.
  if (w->parent == nullptr && IsWindow(handle)) {  // top-level, owned or not
    internal::AnnounceWindow(handle, queue->thread_id(), class_name, window_name);
  }
  return handle;
}

bool DestroyWindow(HWND window) {
  WindowTable& table = WindowTable::Instance();
  std::shared_ptr<Window> w = table.Find(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  if (!OwnedByCaller(*w)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (w->destroying) {  // called again from its own WM_DESTROY
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  w->destroying = true;
  CallProc(w, WM_DESTROY, 0, 0);
  // Dependents go between the two messages: their parent has seen WM_DESTROY but is still in the
  // table while their own procedures run. Each call recurses into further dependents.
  for (HWND dependent : internal::DependentWindows(window)) DestroyWindow(dependent);
  CallProc(w, WM_NCDESTROY, 0, 0);
  internal::ForgetForeground(window);
  std::vector<std::shared_ptr<SentMessage>> waiting;
  // Drops messages, timers and pending sends in one step. The sends are answered only at the end,
  // when the handle is out of the table, so a woken sender finds the window gone.
  if (std::shared_ptr<ThreadQueue> q = w->owner.lock()) waiting = q->ForgetWindow(*w);
  w->dead.store(true);
  table.Remove(window);
  internal::WithdrawWindow(window);
  AnswerAll(waiting);
  return true;
}

bool IsWindow(HWND window) { return window != nullptr && WindowTable::Instance().Find(window) != nullptr; }

intptr_t SetWindowLongPtrW(HWND window, int32_t index, intptr_t value) {
  WindowTable& table = WindowTable::Instance();
  std::shared_ptr<Window> w = table.Find(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  std::lock_guard<std::mutex> lock(table.mutex());
  intptr_t previous;
  switch (index) {
    case GWLP_WNDPROC:
      // The previous procedure goes back to the caller, who can pass messages on to it through
      // CallWindowProcW.
      previous = reinterpret_cast<intptr_t>(w->proc);
      w->proc = reinterpret_cast<WNDPROC>(value);
      return previous;
    case GWLP_USERDATA:
      previous = w->user_data;
      w->user_data = value;
      return previous;
    case GWL_STYLE:
      previous = w->style;
      w->style = static_cast<uint32_t>(value);
      return previous;
    case GWL_EXSTYLE:
      previous = w->ex_style;
      w->ex_style = static_cast<uint32_t>(value);
      return previous;
    default:
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
  }
}

intptr_t GetWindowLongPtrW(HWND window, int32_t index) {
  WindowTable& table = WindowTable::Instance();
  std::shared_ptr<Window> w = table.Find(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  std::lock_guard<std::mutex> lock(table.mutex());
  switch (index) {
    case GWLP_WNDPROC:
      return reinterpret_cast<intptr_t>(w->proc);
    case GWLP_USERDATA:
      return w->user_data;
    case GWL_STYLE:
      return w->style;
    case GWL_EXSTYLE:
      return w->ex_style;
    default:
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
  }
}

bool SetPropA(HWND window, const char* name, void* data) {
  if (name == nullptr || *name == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  WindowTable& table = WindowTable::Instance();
  std::shared_ptr<Window> w = table.Find(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  std::lock_guard<std::mutex> lock(table.mutex());
  // Names match without regard to case, so setting "Data" after "data" replaces the value and
  // keeps the first spelling.
  for (auto& p : w->props) {
    if (FoldedEquals(p.first, name)) {
      p.second = data;
      return true;
    }
  }
  w->props.emplace_back(name, data);
  return true;
}

void* GetPropA(HWND window, const char* name) {
  if (name == nullptr) return nullptr;
  WindowTable& table = WindowTable::Instance();
  std::shared_ptr<Window> w = table.Find(window);
  if (!w) return nullptr;
  std::lock_guard<std::mutex> lock(table.mutex());
  for (const auto& p : w->props) {
    if (FoldedEquals(p.first, name)) return p.second;
  }
  return nullptr;
}

void* RemovePropA(HWND window, const char* name) {
  if (name == nullptr) return nullptr;
  WindowTable& table = WindowTable::Instance();
  std::shared_ptr<Window> w = table.Find(window);
  if (!w) return nullptr;
  std::lock_guard<std::mutex> lock(table.mutex());
  for (auto it = w->props.begin(); it != w->props.end(); ++it) {
    if (FoldedEquals(it->first, name)) {
      // Only the entry is dropped; what the pointer refers to is left to the caller.
      void* data = it->second;
      w->props.erase(it);
      return data;
    }
  }
  return nullptr;
}

intptr_t CallWindowProcW(WNDPROC previous, HWND window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  return previous != nullptr ? previous(window, message, wparam, lparam) : 0;
}

intptr_t DefWindowProcW(HWND window, uint32_t message, uintptr_t wparam, intptr_t) {
  switch (message) {
    // CreateWindowExW takes 0 as a refusal, so a procedure that hands WM_NCCREATE on must get 1
    // back.
    case WM_NCCREATE:
      return 1;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    // With SC_CLOSE at 0xF060, a command of 0xF063 is masked to 0xF060 and counts as well.
    // WM_CLOSE is sent rather than acted on here, so the window's own procedure can decline to
    // close.
    case WM_SYSCOMMAND:
      // The low four bits of a system command are the system's own.
      if ((wparam & 0xFFF0) == SC_CLOSE) SendMessageW(window, WM_CLOSE, 0, 0);
      return 0;
    default:
      return 0;
  }
}

bool PostMessageW(HWND window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  MSG msg = MakeMsg(window, message, wparam, lparam);
  // Without a window the message goes to the calling thread's own queue. DispatchMessageW returns
  // 0 for it, so the thread's loop must handle it itself.
  if (window == nullptr) {
    const std::shared_ptr<ThreadQueue>& q = CurrentQueue();
    return q && q->Post(nullptr, msg);
  }
  std::shared_ptr<Window> w = WindowTable::Instance().Find(window);
  std::shared_ptr<ThreadQueue> owner = w ? w->owner.lock() : nullptr;
  if (!owner || !owner->Post(w.get(), msg)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  return true;
}

intptr_t SendMessageW(HWND window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  std::shared_ptr<Window> w = WindowTable::Instance().Find(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (OwnedByCaller(*w)) return CallProc(w, message, wparam, lparam);
  const std::shared_ptr<ThreadQueue>& me = CurrentQueue();
  if (!me) return 0;
  std::shared_ptr<ThreadQueue> owner = w->owner.lock();
  auto m = std::make_shared<SentMessage>(SentMessage{window, message, wparam, lparam, me});
  if (!owner || !owner->PushSent(*w, m)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  intptr_t result = 0;
  for (;;) {
    // Serve, check, then sleep. If A sends to B and B's procedure sends back to A, A must serve
    // that send here or both wait forever. A nested Wait while serving can also use up the wake-up
    // for this answer, so the answer is checked before sleeping; a wake-up after the check stays
    // in the eventfd and ends Wait at once.
    ServeSent(*me);
    if (me->IsReplied(*m, &result)) return result;
    me->Wait(-1);
  }
}

bool SendNotifyMessageW(HWND window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  std::shared_ptr<Window> w = WindowTable::Instance().Find(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  if (OwnedByCaller(*w)) {
    CallProc(w, message, wparam, lparam);
    return true;
  }
  std::shared_ptr<ThreadQueue> owner = w->owner.lock();
  // With no sender, Reply returns at once and the procedure's result is dropped; the true below
  // means queued, not handled.
  auto m = std::make_shared<SentMessage>(SentMessage{window, message, wparam, lparam, nullptr});
  if (!owner || !owner->PushSent(*w, std::move(m))) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  return true;
}

// Lets the sender go on while the procedure is still running; the procedure's later return value
// is then ignored. False when no send from another thread is being served.
bool ReplyMessage(intptr_t result) {
  if (t_serving == nullptr) return false;
  ThreadQueue::Reply(*t_serving, result);
  return true;
}

int32_t GetMessageW(MSG* msg, HWND window, uint32_t min, uint32_t max) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (!FilterValid(window)) return -1;
  const std::shared_ptr<ThreadQueue>& q = CurrentQueue();
  if (!q) return -1;
  // Sends are served first, then posted messages, then quit, then timers, so a steady stream of
  // posts holds timers back. Serving a send does not end the call.
  for (;;) {
    ServeSent(*q);
    switch (q->TakePosted(msg, window, min, max, true)) {
      case ThreadQueue::Take::kMessage:
        return 1;
      case ThreadQueue::Take::kQuit:
        return 0;
      case ThreadQueue::Take::kNothing:
        break;
    }
    if (q->TakeTimer(msg, window, min, max, true)) return 1;
    // No matching timer gives -1, a wait without limit. Wait may also return for something the
    // filter rejects, hence the loop.
    q->Wait(q->TimerWaitMs(window, min, max));
  }
}

bool PeekMessageW(MSG* msg, HWND window, uint32_t min, uint32_t max, uint32_t remove) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!FilterValid(window)) return false;
  const std::shared_ptr<ThreadQueue>& q = CurrentQueue();
  if (!q) return false;
  ServeSent(*q);
  const bool take = (remove & PM_REMOVE) != 0;
  // WM_QUIT counts as a message here, so callers must look for it themselves. Timers are asked
  // only if the queue gave nothing; without PM_REMOVE what was found stays pending.
  return q->TakePosted(msg, window, min, max, take) != ThreadQueue::Take::kNothing ||
         q->TakeTimer(msg, window, min, max, take);
}

intptr_t DispatchMessageW(const MSG* msg) {
  if (msg == nullptr || msg->hwnd == nullptr) return 0;
  std::shared_ptr<Window> w = WindowTable::Instance().Find(msg->hwnd);
  // A window of another thread is refused, since its procedure has to run on the thread that owns
  // it.
  if (!w || !OwnedByCaller(*w)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return CallProc(w, msg->message, msg->wParam, msg->lParam);
}

bool TranslateMessage(const MSG*) { return false; }

void PostQuitMessage(int32_t exit_code) {
  // Only raises a flag: posted messages already waiting are still delivered first, and a second
  // call before that replaces the exit code.
  if (const std::shared_ptr<ThreadQueue>& q = CurrentQueue()) q->PostQuit(exit_code);
}

namespace {

// One pass handles the waiting sends and at most one posted message or timer. PumpMessages goes on
// until quit or time-out; PumpUntilDispatched also leaves after a pass that took something, sends
// included. If no queue can be made, the result is a time-out.
PumpResult Pump(uint32_t timeout_ms, bool until_dispatched) {
  const std::shared_ptr<ThreadQueue>& q = CurrentQueue();
  if (!q) return PumpResult::kTimedOut;
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout_ms == 0xFFFFFFFFu;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
  for (;;) {
    bool took_any = ServeSent(*q);
    MSG msg;
    ThreadQueue::Take took = q->TakePosted(&msg, nullptr, 0, 0, true);
    if (took == ThreadQueue::Take::kQuit) return PumpResult::kQuit;
    if (took == ThreadQueue::Take::kNothing && q->TakeTimer(&msg, nullptr, 0, 0, true)) {
      took = ThreadQueue::Take::kMessage;
    }
    if (took == ThreadQueue::Take::kMessage) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      took_any = true;
    }
    if (until_dispatched && took_any) return PumpResult::kDispatched;
    int wait_ms = -1;
    if (!forever) {
      Clock::duration left = deadline - Clock::now();
      // Checked after the work of the pass, so a time-out of 0 still handles one message, and a
      // stream of messages cannot keep the loop going past the deadline.
      if (left <= Clock::duration::zero()) return PumpResult::kTimedOut;
      // Rounded up, so the wait never ends just short of the deadline.
      int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      wait_ms = static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
    }
    const int timer_ms = q->TimerWaitMs(nullptr, 0, 0);
    // The nearer end wins: 50 ms left and a timer in 20 give 20, and no deadline (-1) with that
    // timer gives 20 as well.
    if (timer_ms >= 0 && (wait_ms < 0 || timer_ms < wait_ms)) wait_ms = timer_ms;
    // After a message more may be queued, so the next pass looks at once instead of sleeping.
    if (took == ThreadQueue::Take::kNothing) q->Wait(wait_ms);
  }
}

}  // namespace

PumpResult PumpMessages(uint32_t timeout_ms) { return Pump(timeout_ms, false); }

PumpResult PumpUntilDispatched(uint32_t timeout_ms) { return Pump(timeout_ms, true); }

// Timers arrive only as WM_TIMER messages, so a callback is refused rather than ignored. Only the
// window's own thread may set one, since the queue keeps its timers without a lock. A period of 5
// ms becomes 10.
uintptr_t SetTimer(HWND window, uintptr_t id, uint32_t elapse_ms, TIMERPROC proc) {
  if (proc != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::shared_ptr<Window> w = WindowTable::Instance().Find(window);
  std::shared_ptr<ThreadQueue> q = w && OwnedByCaller(*w) ? w->owner.lock() : nullptr;
  if (!q) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // The limits Windows keeps (USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM).
  q->SetTimer(window, id, std::clamp<uint32_t>(elapse_ms, 10, 0x7FFFFFFF));
  return id != 0 ? id : 1;
}

bool KillTimer(HWND window, uintptr_t id) {
  std::shared_ptr<Window> w = WindowTable::Instance().Find(window);
  std::shared_ptr<ThreadQueue> q = w && OwnedByCaller(*w) ? w->owner.lock() : nullptr;
  // A missing window, a window of another thread and an unknown id all report the same error.
  if (!q || !q->KillTimer(window, id)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

namespace testing {
// The hook is asked by name before a queue or window is made; a nonzero answer becomes the last
// error and that call fails.
void SetUserFaultHook(FaultHook hook) { internal::Faults().Set(std::move(hook)); }
}  // namespace testing

}  // namespace win
