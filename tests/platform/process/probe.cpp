// Started by the process tests. "sleep MS" and "exit CODE" do just that;
// "stdio" writes what descriptors 0-2 name, one line each, to the file named
// by NIMBREL_PROBE_OUT; otherwise it writes its arguments and open
// descriptors there: "arg <bytes>:<text>" and "fd <n>" lines.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "sleep") == 0) {
    usleep(static_cast<useconds_t>(std::atoi(argv[2])) * 1000);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "exit") == 0) return std::atoi(argv[2]);

  std::string report;
  if (argc == 2 && std::strcmp(argv[1], "stdio") == 0) {
    for (int fd = 0; fd <= 2; ++fd) {
      char target[4096];
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      const ssize_t n = readlink(link.c_str(), target, sizeof(target));
      report += (n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("-")) + "\n";
    }
  } else {
    for (int i = 0; i < argc; ++i) {
      report += "arg " + std::to_string(std::strlen(argv[i])) + ":" + argv[i] + "\n";
    }
    DIR* fds = opendir("/proc/self/fd");  // listed before anything else is opened
    if (fds == nullptr) return 101;
    while (dirent* d = readdir(fds)) {
      if (d->d_name[0] == '.' || std::atoi(d->d_name) == dirfd(fds)) continue;
      report += std::string("fd ") + d->d_name + "\n";
    }
    closedir(fds);
  }

  const char* out = std::getenv("NIMBREL_PROBE_OUT");
  if (out == nullptr) return 100;
  std::string tmp = std::string(out) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return 102;
  std::fwrite(report.data(), 1, report.size(), f);
  std::fclose(f);
  return std::rename(tmp.c_str(), out) == 0 ? 0 : 103;
}
