// BrevantQuillSync.exe -c: the synchronizer stand-in. Serves the two pipes
// under the channel names of the installed edition, announces its window of
// class "BrevantQuillSynchronizerNotification", and runs until SIGTERM,
// SIGINT or WM_CLOSE to its window. README.md tells the environment it reads.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "platform/text/utf.h"
#include "platform/user/user.h"
#include "runtime/base/KQException.h"
#include "standins/synchronizer/BlockUploads.h"
#include "standins/synchronizer/ControlScript.h"
#include "standins/synchronizer/Journal.h"
#include "standins/synchronizer/SyncServer.h"
#include "standins/synchronizer/WorkspaceWorkflow.h"
#include "synchronizer/names/ChannelNames.h"

namespace {

constexpr char16_t kWindowClass[] = u"BrevantQuillSynchronizerNotification";
constexpr char kPipePrefix[] = "\\\\.\\pipe\\";

// Set by the signal thread, the window procedure, the server's callback or the parent check; the
// main loop polls it and does the actual shutdown.
std::atomic<bool> g_stop{false};

// WM_CLOSE needs no case of its own: the default handling destroys the window, and that brings
// WM_DESTROY.
intptr_t WindowProc(win::HWND window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (message == win::WM_DESTROY) g_stop.store(true);
  return win::DefWindowProcW(window, message, wparam, lparam);
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The edition folder of a channel folder "...\ZD\<edition>\Synchronizer\".
std::string EditionOf(const std::string& folder) {
  // Cuts the tail by length without comparing it, then takes what follows the last backslash:
  // "C:\ZD\Main\Synchronizer\" becomes "C:\ZD\Main" and gives "Main". A folder no longer than the
  // tail gives an empty name.
  const std::string tail = "\\Synchronizer\\";
  if (folder.size() <= tail.size()) return "";
  const std::string head = folder.substr(0, folder.size() - tail.size());
  return head.substr(head.rfind('\\') + 1);
}

// Returns `code` so that main can report and leave in one statement: 2 for bad usage or settings,
// 4 when the channel names cannot be had, 5 when the server does not start.
int Fail(int code, const std::string& what) {
  std::cerr << "BrevantQuillSync.exe: " << what << "\n";
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "-c") != 0) return Fail(2, "usage: BrevantQuillSync.exe -c");

  // Only the signal thread takes the stop signals; a peer that goes away
  // must never end the process.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // New threads inherit this mask, so it has to be set before the first one starts. Otherwise a
  // stop signal could reach another thread and end the process without the orderly shutdown below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Detached because sigwait may never return when the stop comes from elsewhere.
  std::thread([stop_signals] {
    int number = 0;
    sigwait(&stop_signals, &number);
    g_stop.store(true);
  }).detach();

  nimbrel::sync::Journal journal;
  std::string error;
  if (!journal.Open(Env("NIMBREL_SYNC_JOURNAL"), &error)) return Fail(2, error);
  nimbrel::sync::ControlScript control(Env("NIMBREL_SYNC_CONTROL"));
  if (!control.Load(&error)) return Fail(2, error);
  std::string workspace_key;
  const std::string key_file = Env("NIMBREL_SYNC_WORKSPACE_KEY_FILE");
  // Without the variable the key stays empty and the start goes on; a named file that cannot be
  // used ends the start.
  if (!key_file.empty() && !nimbrel::sync::ReadWorkspaceKey(key_file, &workspace_key, &error)) return Fail(2, error);

  std::string commands, notification, folder;
  try {
    folder = GetSynchronizerChannelFolder().getUtf8();
    commands = GetCommandsChannelName().getUtf8();
    notification = GetNotificationChannelName().getUtf8();
  } catch (const KQException& e) {
    return Fail(4, e.getMessage().getUtf8());
  }
  journal.Write("start", {{"edition", EditionOf(folder)}, {"commands", commands}, {"notification", notification}});

  // The server is declared before the two workers because they hold references to its state and
  // notifier, and so must be destroyed first.
  nimbrel::sync::SyncServer server(nimbrel::text::Utf8ToUtf16(kPipePrefix + commands),
                                   nimbrel::text::Utf8ToUtf16(kPipePrefix + notification), control, journal,
                                   [] { g_stop.store(true); });
  nimbrel::sync::BlockUploads block_uploads(server.state(), server.notifier(), journal, control);
  block_uploads.Install(server.commands());
  nimbrel::sync::WorkspaceWorkflow workspaces(server.state(), server.notifier(), journal, control,
                                              std::move(workspace_key));
  workspaces.Install(server.commands());
  // Both workers have installed their commands by now, so no client can connect and find them
  // absent.
  if (!server.Start(&error)) return Fail(5, error);

  win::HWND window = nullptr;
  if (control.Current(&error)->window) {
    win::WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.lpszClassName = kWindowClass;
    win::RegisterClassExW(&wc);
    window = win::CreateWindowExW(0, kWindowClass, u"BrevantQuillSync", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                  nullptr);
    // A missing window is only journaled; the pipes are served all the same.
    if (window == nullptr) journal.Write("no_window", {{"error", win::GetLastError()}});
  }

  const bool exit_with_parent = Env("NIMBREL_SYNC_EXIT_WITH_PARENT") == "1";
  const pid_t parent = getppid();
  while (!g_stop.load()) {
    win::PumpMessages(100);
    // When the parent ends, the system gives this process a new parent, so a changed id means the
    // old one is gone.
    if (exit_with_parent && getppid() != parent) g_stop.store(true);
  }
  // The workers stop before the server because their tasks still send through its notifier.
  block_uploads.Stop();
  workspaces.Stop();
  server.Stop();
  // WM_CLOSE may already have destroyed the window, hence the IsWindow test.
  if (window != nullptr && win::IsWindow(window)) win::DestroyWindow(window);
  journal.Write("stop", nlohmann::json::object());
  return 0;
}
