/*
 * Drives window messaging between real threads: creation and destruction, sends, posts, timers,
 * pumps and injected faults. Many tests create a message-only window whose procedure logs into a
 * Recorder, make messages arrive, then compare the log with the expected order. The Recorder
 * travels as the creation parameter and is held by raw pointer, so it has to outlive its window. A
 * window belongs to the thread that created it: that thread runs its procedure, must pump or wait
 * in a send of its own to serve other threads, and is the one that can destroy it.
 */
#include "platform/user/user.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using win::HWND;

constexpr uint32_t kQuitLoop = win::WM_APP + 99;  // the recorder posts WM_QUIT for it

// What a recorder window saw, and how it answers. The window finds it through
// its creation parameter, kept as GWLP_USERDATA.
struct Recorder {
  // Guards the two logs, which the window's thread appends to while a test may read through
  // Seen(). `answer` is not covered, so set it before a message from WM_APP up can arrive.
  std::mutex mutex;
  std::vector<uint32_t> messages;
  std::vector<uint32_t> threads;
  // Asked only for messages from WM_APP up; when empty, those go to the default procedure too.
  std::function<intptr_t(HWND, uint32_t, uintptr_t, intptr_t)> answer;

  // Returns a copy, so the caller can index and compare it while the window's thread goes on
  // logging.
  std::vector<uint32_t> Seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages;
  }
};

intptr_t RecorderProc(HWND window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  // The pointer is stored before the lookup below, so WM_NCCREATE itself is logged and heads the
  // list the tests expect.
  if (message == win::WM_NCCREATE) {
    auto* cs = reinterpret_cast<win::CREATESTRUCTW*>(lparam);
    win::SetWindowLongPtrW(window, win::GWLP_USERDATA, reinterpret_cast<intptr_t>(cs->lpCreateParams));
  }
  auto* r = reinterpret_cast<Recorder*>(win::GetWindowLongPtrW(window, win::GWLP_USERDATA));
  if (r == nullptr) return win::DefWindowProcW(window, message, wparam, lparam);
  {
    // The lock ends with this block, before the answer runs. An answer may block or send further
    // messages, and a procedure re-entered with the mutex held would deadlock.
    std::lock_guard<std::mutex> lock(r->mutex);
    r->messages.push_back(message);
    r->threads.push_back(win::GetCurrentThreadId());
  }
  // PostQuitMessage acts on the calling thread's queue. Other threads therefore post kQuitLoop to
  // the window, and its own thread makes the quit here, with wParam as the exit code.
  if (message == kQuitLoop) win::PostQuitMessage(static_cast<int32_t>(wparam));
  if (r->answer && message >= win::WM_APP) return r->answer(window, message, wparam, lparam);
  return win::DefWindowProcW(window, message, wparam, lparam);
}

const char16_t* RecorderClass() {
  // The static initializer registers the class once per process, on first use from whichever
  // thread; registering the name again would fail.
  static const char16_t* name = [] {
    win::WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &RecorderProc;
    wc.lpszClassName = u"NimbrelTestRecorder";
    EXPECT_NE(win::RegisterClassExW(&wc), 0);
    return u"NimbrelTestRecorder";
  }();
  return name;
}

HWND MakeRecorderWindow(Recorder* r) {
  return win::CreateWindowExW(0, RecorderClass(), nullptr, 0, 0, 0, 0, 0, win::HWND_MESSAGE, nullptr, nullptr, r);
}

// A thread owning one recorder window; it pumps with GetMessageW until
// kQuitLoop, unless told to stay idle until Release().
class WindowThread {
 public:
  explicit WindowThread(Recorder* r, bool pump = true) : pump_(pump) {
    std::promise<HWND> made;
    std::future<HWND> window = made.get_future();
    // Started in the constructor's body because the thread uses the mutex and flags declared after
    // thread_, which exist only by then. `made` is a local taken by reference; the get() below
    // holds the constructor until the handle has been delivered.
    thread_ = std::thread([this, r, &made] {
      HWND w = MakeRecorderWindow(r);
      made.set_value(w);
      if (!pump_) {
        // An idle owner sleeps on the condition variable, not in a message call, so whatever is
        // sent to its window stays unanswered.
        std::unique_lock<std::mutex> lock(mutex_);
        released_.wait(lock, [this] { return release_; });
        if (destroy_on_release_) win::DestroyWindow(w);
        return;  // the thread ends without pumping
      }
      win::MSG msg;
      while (win::GetMessageW(&msg, nullptr, 0, 0) > 0) win::DispatchMessageW(&msg);
      // Destroyed here because a call from another thread would be refused.
      win::DestroyWindow(w);
    });
    window_ = window.get();
  }
  ~WindowThread() {
    if (pump_) {
      // Ends the loop in two steps: the procedure turns kQuitLoop into WM_QUIT, for which
      // GetMessageW returns 0.
      win::PostMessageW(window_, kQuitLoop, 0, 0);
    } else {
      Release(false);
    }
    thread_.join();
  }
  // Both flags change under the lock, and the waiting thread reads them after it wakes, so the
  // last call made before that decides whether the window is destroyed explicitly.
  void Release(bool destroy_window) {
    std::lock_guard<std::mutex> lock(mutex_);
    destroy_on_release_ = destroy_window;
    release_ = true;
    released_.notify_all();
  }
  // Ends an idle owner without destroying its window first, so that the thread's end has to do it.
  // A pumping thread doesn't look at the flag, so this is only for pump=false.
  void Join() {
    Release(false);
    thread_.join();
    // An empty thread takes the place of the joined one, as the destructor joins again and join()
    // needs a joinable thread.
    thread_ = std::thread([] {});
  }
  HWND window() const { return window_; }

 private:
  const bool pump_;
  std::thread thread_;
  HWND window_ = nullptr;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  bool destroy_on_release_ = false;
};

// Sleeps until `done` or a second has passed: long enough for any wait here.
bool Eventually(const std::function<bool()>& done) {
  // Polls about once a millisecond. The last call to done() decides, so a condition that comes
  // true during the final sleep still counts.
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

TEST(User, RegisteredMessagesAreProcessWide) {
  uint32_t one = win::RegisterWindowMessageA("com.example.one");
  EXPECT_GE(one, 0xC000u);
  EXPECT_LE(one, 0xFFFFu);
  // Names differing only in case share one number.
  EXPECT_EQ(win::RegisterWindowMessageA("COM.Example.ONE"), one);
  uint32_t elsewhere = 0;
  std::thread([&] { elsewhere = win::RegisterWindowMessageA("com.example.one"); }).join();
  EXPECT_EQ(elsewhere, one);
  EXPECT_NE(win::RegisterWindowMessageA("com.example.two"), one);
  EXPECT_EQ(win::RegisterWindowMessageA(""), 0u);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
}

// Creation and destruction messages, subclassing, user data and properties.
intptr_t g_subclass_calls = 0;
// A window procedure is a plain function pointer and can't capture, so the procedure to forward to
// is kept in a global.
win::WNDPROC g_previous = nullptr;
intptr_t CountingSubclass(HWND w, uint32_t m, uintptr_t wp, intptr_t lp) {
  ++g_subclass_calls;
  return win::CallWindowProcW(g_previous, w, m, wp, lp);
}

TEST(User, WindowLifecycleSubclassingAndProperties) {
  Recorder r;
  HWND w = MakeRecorderWindow(&r);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(win::IsWindow(w));
  EXPECT_EQ(r.Seen(), (std::vector<uint32_t>{win::WM_NCCREATE, win::WM_CREATE}));

  win::SetLastError(0);
  // The old procedure has to be saved before the next message arrives, since CountingSubclass
  // forwards to it.
  g_previous = reinterpret_cast<win::WNDPROC>(
      win::SetWindowLongPtrW(w, win::GWLP_WNDPROC, reinterpret_cast<intptr_t>(&CountingSubclass)));
  EXPECT_EQ(g_previous, &RecorderProc);
  // A send to a window of the same thread calls the procedure directly, so the count is already 1
  // on return.
  win::SendMessageW(w, win::WM_USER, 0, 0);
  EXPECT_EQ(g_subclass_calls, 1);
  EXPECT_EQ(r.Seen().back(), win::WM_USER);  // passed on to the class procedure
  EXPECT_EQ(win::GetWindowLongPtrW(w, 12345), 0);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_INDEX);

  int a = 1, b = 2;
  EXPECT_TRUE(win::SetPropA(w, "nuvra.test", &a));
  EXPECT_TRUE(win::SetPropA(w, "NUVRA.TEST", &b));  // same name, replaced
  // The value kept is the pointer itself, so the result is compared by address: &b shows that the
  // second call replaced the first entry.
  EXPECT_EQ(win::GetPropA(w, "Nuvra.Test"), &b);
  EXPECT_EQ(win::RemovePropA(w, "nuvra.test"), &b);
  EXPECT_EQ(win::GetPropA(w, "nuvra.test"), nullptr);
  EXPECT_EQ(win::RemovePropA(w, "nuvra.test"), nullptr);

  // Starts true, so the check passes only if the call from the other thread really answered false.
  bool destroyed_elsewhere = true;
  std::thread([&] { destroyed_elsewhere = win::DestroyWindow(w); }).join();
  EXPECT_FALSE(destroyed_elsewhere);
  EXPECT_TRUE(win::IsWindow(w));

  ASSERT_TRUE(win::DestroyWindow(w));
  std::vector<uint32_t> seen = r.Seen();
  // Guards the index below, which would wrap round on a shorter log.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], win::WM_DESTROY);
  EXPECT_EQ(seen.back(), win::WM_NCDESTROY);
  EXPECT_FALSE(win::IsWindow(w));
  // From here the handle is stale, and each call must say so with its failure value and leave the
  // handle unused.
  EXPECT_EQ(win::SetWindowLongPtrW(w, win::GWLP_USERDATA, 1), 0);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(win::SetPropA(w, "x", &a));
  EXPECT_EQ(win::SendMessageW(w, win::WM_USER, 0, 0), 0);
  EXPECT_FALSE(win::DestroyWindow(w));
}

TEST(User, ClassesAndCreationFailures) {
  EXPECT_EQ(win::CreateWindowExW(0, u"NoSuchClass", nullptr, 0, 0, 0, 0, 0, win::HWND_MESSAGE, nullptr, nullptr,
                                 nullptr),
            nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_CANNOT_FIND_WND_CLASS);

  // Makes sure the class exists even when this test runs alone; otherwise the registration below
  // would be the first and succeed.
  RecorderClass();
  win::WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &RecorderProc;
  wc.lpszClassName = u"nimbreltestrecorder";  // case does not make a new name
  EXPECT_EQ(win::RegisterClassExW(&wc), 0);
  EXPECT_EQ(win::GetLastError(), win::ERROR_CLASS_ALREADY_EXISTS);
  // The name is still a duplicate, so getting ERROR_INVALID_PARAMETER shows that the size is
  // checked before the name.
  wc.cbSize = 0;
  EXPECT_EQ(win::RegisterClassExW(&wc), 0);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);

  // WM_CREATE answering -1 fails the creation after the window is destroyed.
  static std::vector<uint32_t> refused;
  wc.cbSize = sizeof wc;
  wc.lpszClassName = u"NimbrelTestRefuses";
  wc.lpfnWndProc = [](HWND w, uint32_t m, uintptr_t wp, intptr_t lp) -> intptr_t {
    refused.push_back(m);
    return m == win::WM_CREATE ? -1 : win::DefWindowProcW(w, m, wp, lp);
  };
  ASSERT_NE(win::RegisterClassExW(&wc), 0);
  EXPECT_EQ(win::CreateWindowExW(0, u"NimbrelTestRefuses", nullptr, 0, 0, 0, 0, 0, win::HWND_MESSAGE, nullptr,
                                 nullptr, nullptr),
            nullptr);
  EXPECT_EQ(refused, (std::vector<uint32_t>{win::WM_NCCREATE, win::WM_CREATE, win::WM_DESTROY, win::WM_NCDESTROY}));

  HWND dead_parent = win::CreateWindowExW(0, u"Static", nullptr, 0, 0, 0, 0, 0, win::HWND_MESSAGE, nullptr,
                                          nullptr, nullptr);
  ASSERT_TRUE(win::DestroyWindow(dead_parent));
  // The class is valid, so the destroyed parent is what fails this creation.
  EXPECT_EQ(win::CreateWindowExW(0, u"Static", nullptr, 0, 0, 0, 0, 0, dead_parent, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_WINDOW_HANDLE);
}

// Two threads that send to each other at the same moment both complete: each
// serves the other's message while it waits in its own send.
TEST(User, CrossedSendsAreServedWhileBothWait) {
  constexpr uint32_t kAsk = win::WM_APP + 1;
  Recorder ra, rb;
  // Ten times wParam tells the two sends apart: a sends 1 and gets 10, b sends 2 and gets 20.
  ra.answer = rb.answer = [](HWND, uint32_t, uintptr_t wparam, intptr_t) -> intptr_t {
    return static_cast<intptr_t>(wparam) * 10;
  };
  std::promise<HWND> pa, pb;
  std::shared_future<HWND> fa = pa.get_future().share(), fb = pb.get_future().share();
  intptr_t got_a = 0, got_b = 0;
  uint32_t tid_a = 0, tid_b = 0;
  std::thread a([&] {
    tid_a = win::GetCurrentThreadId();
    HWND mine = MakeRecorderWindow(&ra);
    // Each thread publishes its window before it waits for the other's; the other way round both
    // would wait for ever.
    pa.set_value(mine);
    got_a = win::SendMessageW(fb.get(), kAsk, 1, 0);
    // Stay until the other send is answered too, so the window outlives it.
    while (ra.Seen().back() != kAsk) win::PumpMessages(1);
    win::DestroyWindow(mine);
  });
  std::thread b([&] {
    tid_b = win::GetCurrentThreadId();
    HWND mine = MakeRecorderWindow(&rb);
    pb.set_value(mine);
    got_b = win::SendMessageW(fa.get(), kAsk, 2, 0);
    while (rb.Seen().back() != kAsk) win::PumpMessages(1);
    win::DestroyWindow(mine);
  });
  a.join();
  b.join();
  EXPECT_EQ(got_a, 10);
  EXPECT_EQ(got_b, 20);
  // Each procedure ran on its own window's thread.
  EXPECT_EQ(ra.threads[2], tid_a);
  // Entries 0 and 1 are WM_NCCREATE and WM_CREATE, so 2 is the send. The logs are read without the
  // lock because both threads have been joined.
  EXPECT_EQ(rb.threads[2], tid_b);
}

// A thread blocked in its send serves what the receiving procedure sends back.
TEST(User, NestedSendBackReachesTheWaitingSender) {
  Recorder mine;
  mine.answer = [](HWND, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 5; };
  HWND main_window = MakeRecorderWindow(&mine);
  Recorder other;
  other.answer = [main_window](HWND, uint32_t, uintptr_t, intptr_t) -> intptr_t {
    return win::SendMessageW(main_window, win::WM_APP + 2, 0, 0) + 1;
  };
  // Declared after `other`, so it is destroyed first: its thread is joined while the recorder
  // still exists.
  WindowThread t(&other);
  // The other procedure sends WM_APP + 2 back, this thread answers 5 from inside its own waiting
  // send, and the 1 added there makes 6.
  EXPECT_EQ(win::SendMessageW(t.window(), win::WM_APP + 1, 0, 0), 6);
  EXPECT_EQ(mine.threads.back(), win::GetCurrentThreadId());
  win::DestroyWindow(main_window);
}

TEST(User, SendersGetZeroWhenTheWindowOrItsThreadGoes) {
  // The owner destroys the window without ever pumping: the sender is released.
  {
    Recorder r;
    WindowThread idle(&r, /*pump=*/false);
    auto sent = std::async(std::launch::async, [&] { return win::SendMessageW(idle.window(), win::WM_APP, 0, 0); });
    // A time-out here shows that the sender is really blocked, so the 0 below comes from the
    // window going away.
    EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    idle.Release(/*destroy_window=*/true);
    EXPECT_EQ(sent.get(), 0);
  }
  // The owner thread ends: its queue and windows go with it.
  {
    Recorder r;
    WindowThread idle(&r, /*pump=*/false);
    HWND w = idle.window();
    auto sent = std::async(std::launch::async, [&] { return win::SendMessageW(w, win::WM_APP, 0, 0); });
    EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // The owner returns without calling DestroyWindow, so the thread's end alone must release the
    // sender and invalidate the handle.
    idle.Join();
    EXPECT_EQ(sent.get(), 0);
    EXPECT_FALSE(win::IsWindow(w));
    EXPECT_FALSE(win::PostMessageW(w, win::WM_APP, 0, 0));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_WINDOW_HANDLE);
  }
}

TEST(User, PostQuitMessageEndsGetMessageAfterThePostedOnes) {
  // A thread of its own gives an empty queue and keeps the quit away from the other tests.
  std::thread([] {
    ASSERT_TRUE(win::PostMessageW(nullptr, win::WM_APP + 3, 0, 0));
    // The quit waits until the queue is empty, so WM_APP + 4 is delivered first although it was
    // posted later. WM_QUIT then comes with the exit code 5 in wParam, and GetMessageW returns 0.
    win::PostQuitMessage(5);
    ASSERT_TRUE(win::PostMessageW(nullptr, win::WM_APP + 4, 0, 0));
    win::MSG msg;
    ASSERT_EQ(win::GetMessageW(&msg, nullptr, 0, 0), 1);
    EXPECT_EQ(msg.message, win::WM_APP + 3);
    ASSERT_EQ(win::GetMessageW(&msg, nullptr, 0, 0), 1);
    EXPECT_EQ(msg.message, win::WM_APP + 4);
    ASSERT_EQ(win::GetMessageW(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.message, win::WM_QUIT);
    EXPECT_EQ(msg.wParam, 5u);
    // The quit is delivered once, then the queue is empty.
    EXPECT_FALSE(win::PeekMessageW(&msg, nullptr, 0, 0, win::PM_REMOVE));
  }).join();
}

TEST(User, PeekFiltersAndMessagesOfADestroyedWindowAreDropped) {
  Recorder r1, r2;
  HWND w1 = MakeRecorderWindow(&r1);
  HWND w2 = MakeRecorderWindow(&r2);
  ASSERT_TRUE(win::PostMessageW(w1, win::WM_APP + 1, 0, 0));
  ASSERT_TRUE(win::PostMessageW(w2, win::WM_APP + 2, 0, 0));
  ASSERT_TRUE(win::PostMessageW(w1, win::WM_APP + 3, 0, 0));
  win::MSG msg;
  // The window filter skips the older message for w1, and PM_NOREMOVE leaves the queue as it was
  // for the checks that follow.
  ASSERT_TRUE(win::PeekMessageW(&msg, w2, 0, 0, win::PM_NOREMOVE));
  EXPECT_EQ(msg.message, win::WM_APP + 2);
  // Equal bounds select a single message number, here the last one posted.
  ASSERT_TRUE(win::PeekMessageW(&msg, nullptr, win::WM_APP + 3, win::WM_APP + 3, win::PM_NOREMOVE));
  EXPECT_EQ(msg.hwnd, w1);
  // A handle of -1 asks only for thread messages, those posted without a window, and there are
  // none.
  EXPECT_FALSE(win::PeekMessageW(&msg, reinterpret_cast<HWND>(static_cast<intptr_t>(-1)), 0, 0, win::PM_NOREMOVE));

  // Takes both messages queued for w1 with it, so of the three posted only WM_APP + 2 is left.
  ASSERT_TRUE(win::DestroyWindow(w1));
  std::vector<uint32_t> left;
  while (win::PeekMessageW(&msg, nullptr, 0, 0, win::PM_REMOVE)) left.push_back(msg.message);
  EXPECT_EQ(left, (std::vector<uint32_t>{win::WM_APP + 2}));
  EXPECT_FALSE(win::PostMessageW(w1, win::WM_APP, 0, 0));
  EXPECT_EQ(win::PeekMessageW(&msg, w1, 0, 0, win::PM_REMOVE), false);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_WINDOW_HANDLE);
  win::DestroyWindow(w2);
}

TEST(User, PumpMessagesSaysTimeOutOrQuit) {
  Recorder r;
  HWND w = MakeRecorderWindow(&r);
  ASSERT_TRUE(win::PostMessageW(w, win::WM_APP + 1, 0, 0));
  auto start = std::chrono::steady_clock::now();
  // This pump runs its full 40 ms even though it dispatches a message at once, unlike
  // PumpUntilDispatched below.
  EXPECT_EQ(win::PumpMessages(40), win::PumpResult::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_EQ(r.Seen().back(), win::WM_APP + 1);

  // WM_QUIT from a procedure ends even a pump without a time-out.
  std::thread poster([w] {
    // Gives the pump time to find its queue empty and wait, so that the post has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    win::PostMessageW(w, kQuitLoop, 3, 0);
  });
  EXPECT_EQ(win::PumpMessages(0xFFFFFFFFu), win::PumpResult::kQuit);
  poster.join();
  EXPECT_EQ(win::PumpMessages(0), win::PumpResult::kTimedOut);  // the quit was taken
  win::DestroyWindow(w);
}

// The wait ends with the first message taken, whichever way it came; the
// time-outs are far beyond any of these, so reaching one is the failure.
TEST(User, PumpUntilDispatchedReturnsOnceAMessageWasTaken) {
  struct Case {
    const char* name;
    uint32_t seen;  // what the procedure must have had; 0: no procedure runs
    std::function<std::thread(HWND)> arrive;  // a thread that makes it arrive, or none
  };
  const Case cases[] = {
      {"posted from another thread", win::WM_APP + 1,
       [](HWND w) { return std::thread([w] { win::PostMessageW(w, win::WM_APP + 1, 0, 0); }); }},
      {"sent without waiting", win::WM_APP + 2,
       [](HWND w) { return std::thread([w] { win::SendNotifyMessageW(w, win::WM_APP + 2, 0, 0); }); }},
      {"sent and waited for", win::WM_APP + 3,
       [](HWND w) { return std::thread([w] { EXPECT_EQ(win::SendMessageW(w, win::WM_APP + 3, 0, 0), 7); }); }},
      {"a timer", win::WM_TIMER,
       [](HWND w) {
         EXPECT_EQ(win::SetTimer(w, 4, 10, nullptr), 4u);
         return std::thread();
       }},
      {"a thread message of its own", 0,
       [](HWND) {
         // Posted to this thread without a window, so no procedure runs, yet taking it must still
         // end the wait.
         EXPECT_TRUE(win::PostMessageW(nullptr, win::WM_APP + 5, 0, 0));
         return std::thread();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.answer = [](HWND, uint32_t message, uintptr_t, intptr_t) -> intptr_t {
      // The sender in the WM_APP + 3 row checks for this 7, which shows that its send was answered
      // and not just released.
      return message == win::WM_APP + 3 ? 7 : 0;
    };
    HWND w = MakeRecorderWindow(&r);
    std::thread other = c.arrive(w);
    EXPECT_EQ(win::PumpUntilDispatched(10000), win::PumpResult::kDispatched);
    if (c.seen != 0) {
      EXPECT_EQ(r.Seen().back(), c.seen);
    }
    // Joined before the window goes, so that the sender finishes with a live handle. The timer and
    // thread message rows return an empty thread, which can't be joined.
    if (other.joinable()) other.join();
    win::DestroyWindow(w);
  }
}

TEST(User, PumpUntilDispatchedTakesOnePostedMessageAPassAndEndsWithQuitOrTimeOut) {
  Recorder r;
  HWND w = MakeRecorderWindow(&r);
  ASSERT_TRUE(win::PostMessageW(w, win::WM_APP + 1, 0, 0));
  ASSERT_TRUE(win::PostMessageW(w, kQuitLoop, 3, 0));
  // Both posts are already queued, yet this call takes only the first; kQuitLoop stays for the
  // next one.
  EXPECT_EQ(win::PumpUntilDispatched(10000), win::PumpResult::kDispatched);
  EXPECT_EQ(r.Seen().back(), win::WM_APP + 1);
  // The procedure posts WM_QUIT for kQuitLoop: it is taken on the next call.
  EXPECT_EQ(win::PumpUntilDispatched(10000), win::PumpResult::kDispatched);
  EXPECT_EQ(r.Seen().back(), kQuitLoop);
  EXPECT_EQ(win::PumpUntilDispatched(10000), win::PumpResult::kQuit);

  // With nothing to take, the time-out ends it; 0 makes one pass.
  EXPECT_EQ(win::PumpUntilDispatched(0), win::PumpResult::kTimedOut);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(win::PumpUntilDispatched(30), win::PumpResult::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  win::DestroyWindow(w);
}

TEST(User, SentMessagesGoAheadOfPostedOnesAndReplyMessageReleasesEarly) {
  Recorder r;
  std::atomic<bool> sender_released{false};
  r.answer = [&](HWND, uint32_t message, uintptr_t, intptr_t) -> intptr_t {
    if (message == win::WM_APP + 5) {
      EXPECT_TRUE(win::ReplyMessage(9));
      // The sender sees 9 while this procedure still runs.
      EXPECT_TRUE(Eventually([&] { return sender_released.load(); }));
      // The sender already has its answer from ReplyMessage, so this 1 is dropped: it sees 9.
      return 1;
    }
    return 0;
  };
  HWND w = MakeRecorderWindow(&r);
  // This thread is running no procedure for a sender, so there is nobody to reply to.
  EXPECT_FALSE(win::ReplyMessage(0));  // not inside a send from another thread

  std::atomic<bool> queued{false};
  std::thread other([&] {
    win::PostMessageW(w, win::WM_APP + 1, 0, 0);
    win::SendNotifyMessageW(w, win::WM_APP + 2, 0, 0);  // returns at once
    queued = true;
    EXPECT_EQ(win::SendMessageW(w, win::WM_APP + 5, 0, 0), 9);
    sender_released = true;
  });
  // Pumping starts only when both messages are in place. Otherwise the post could be taken before
  // the notification was sent, and the order checked below would prove nothing.
  ASSERT_TRUE(Eventually([&] { return queued.load(); }));
  while (r.Seen().size() < 5) win::PumpMessages(5);
  // The loop ends at five messages: two from creation and three from the other thread.
  other.join();
  std::vector<uint32_t> seen = r.Seen();
  // After creation: the notification first, although posted after the post.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[2], win::WM_APP + 2);
  // Only its presence is checked, since the waiting send may arrive before or after the posted
  // message is taken.
  EXPECT_NE(std::find(seen.begin(), seen.end(), win::WM_APP + 5), seen.end());
  win::DestroyWindow(w);
}

TEST(User, FaultHookFailsWindowCreationAndTheWakeUpChannel) {
  // The hook is given the name of a call and returns the error it should fail with; 0 lets the
  // call go ahead.
  win::testing::SetUserFaultHook([](std::string_view call) -> uint32_t {
    return call == "CreateWindowExW" ? win::ERROR_NOT_ENOUGH_MEMORY : 0;
  });
  EXPECT_EQ(win::CreateWindowExW(0, u"Static", nullptr, 0, 0, 0, 0, 0, win::HWND_MESSAGE, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_ENOUGH_MEMORY);

  // A fresh thread cannot make its queue: every call needing it fails, and
  // the next call after the fault is gone succeeds.
  win::testing::SetUserFaultHook([](std::string_view call) -> uint32_t {
    return call == "CreateMessageQueue" ? 1234 : 0;
  });
  std::thread([] {
    EXPECT_EQ(win::CreateWindowExW(0, u"Static", nullptr, 0, 0, 0, 0, 0, win::HWND_MESSAGE, nullptr, nullptr,
                                   nullptr),
              nullptr);
    EXPECT_EQ(win::GetLastError(), 1234u);
    win::MSG msg;
    // Failure is -1, not 0, which is why the loop in WindowThread tests for > 0: a plain truth
    // test would go on dispatching an unfilled message.
    EXPECT_EQ(win::GetMessageW(&msg, nullptr, 0, 0), -1);
    EXPECT_FALSE(win::PostMessageW(nullptr, win::WM_APP, 0, 0));
    // Cleared inside the same thread, so the creation below shows that the earlier failure to make
    // the queue was not remembered.
    win::testing::SetUserFaultHook({});
    HWND w = win::CreateWindowExW(0, u"Static", nullptr, 0, 0, 0, 0, 0, win::HWND_MESSAGE, nullptr, nullptr, nullptr);
    EXPECT_NE(w, nullptr);
    EXPECT_TRUE(win::DestroyWindow(w));
  }).join();
  win::testing::SetUserFaultHook({});
}

}  // namespace
