#include <cstdio>

int main() {
  std::fputs("quorvanta\n", stdout);
  return 0;
}
