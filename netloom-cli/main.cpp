#include <cstdio>

int main() {
  std::puts("netloom-cli");
  return 0;
}
