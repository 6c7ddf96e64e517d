// The zembra program: parses the command line and starts the application.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("zembra %s\n", ZEMBRA_VERSION);
      return 0;
    }
  }
  std::printf("usage: zembra [--version]\n");
  return 0;
}
