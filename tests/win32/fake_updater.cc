// The updater the distribution site serves in the Windows end-to-end run: a Windows program
// that prints a few lines, as the real one reports its work.
#include <cstdio>

int main() {
  std::fputs("ZorvekAgent updater: checking for updates...\n", stdout);
  std::fputs("ZorvekAgent updater: up to date\n", stdout);
  return 0;
}
