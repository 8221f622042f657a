#include <cstdio>

int main() {
  std::printf("Tarvex %s by quorr\n", "1.3");
  return 0;
}
