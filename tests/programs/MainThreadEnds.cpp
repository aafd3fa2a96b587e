// A program whose main thread ends at once while a second thread runs on until the program is killed: from
// outside, its process shows as a zombie although it still runs.

#include <pthread.h>
#include <unistd.h>

namespace {

void* runOn(void*) {
  for (;;) ::pause();
}

}  // namespace

int main() {
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, runOn, nullptr) != 0) return 1;
  ::pthread_exit(nullptr);
}
