// Started by the window announcement tests: "<mode> <class>" registers the
// class and creates one top-level window of it, then
//   serve        pumps messages until ended (SIGTERM ends it at once);
//   ignore-term  the same, ignoring SIGTERM;
//   exit         leaves main normally, so the window is withdrawn at exit;
//   crash        ends at once without any clean-up, leaving the note behind.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/text/utf.h"
#include "platform/user/user.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const std::u16string name = nimbrel::text::Utf8ToUtf16(argv[2]);
  if (mode == "ignore-term") signal(SIGTERM, SIG_IGN);
  win::WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = win::DefWindowProcW;
  wc.lpszClassName = name.c_str();
  if (win::RegisterClassExW(&wc) == 0) return 3;
  if (win::CreateWindowExW(0, name.c_str(), u"probe", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr) ==
      nullptr) {
    return 4;
  }
  if (mode == "exit") return 0;
  if (mode == "crash") _exit(0);
  for (;;) win::PumpMessages(0xFFFFFFFF);
}
