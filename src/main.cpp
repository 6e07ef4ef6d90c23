#include <cstdio>
#include <string>

#include "src/app/version.h"

int main() {
  std::printf("tessivar %s\n", std::string(tessivar::app::version()).c_str());
  return 0;
}
