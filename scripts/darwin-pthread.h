// The two calls macOS offers for a thread's stack, declared as Apple's
// <pthread.h> declares them, so that `make portability` can compile the
// macOS branch of yaml_conf/recursion.h on Linux.
#include <pthread.h>
#include <stddef.h>
extern "C" void* pthread_get_stackaddr_np(pthread_t);
extern "C" size_t pthread_get_stacksize_np(pthread_t);
