#include <cstdio>

int main() {
  std::puts("netloom-mcp");
  return 0;
}
