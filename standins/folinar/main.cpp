// Folinar.exe: stands for the running host application in the process list
// (the synchronizer is never ended while it runs). It does nothing but wait
// to be ended, and creates no window.
#include <unistd.h>

int main() {
  for (;;) pause();
}
