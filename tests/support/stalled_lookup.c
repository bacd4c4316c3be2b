/* A name lookup that never returns, for tests of the service process only.
 *
 * Preloaded into the service (LD_PRELOAD), this library's getaddrinfo holds
 * every lookup of one host and port for good, as a lookup whose name server
 * never answers does: QUELOR_TEST_STALLED_LOOKUP names them as "host:port"
 * (for a revocation URL http://127.0.0.1:18963/, "127.0.0.1:18963"). Before
 * it starts to wait it creates the file QUELOR_TEST_STALLED_LOOKUP_MARK (when
 * set), so that a test knows a thread is held there. Every other lookup goes
 * on to the C library's getaddrinfo.
 *
 * A stop cannot cut a lookup short (it closes sockets and wakes network
 * waits, and a lookup is neither), so this is how a test holds a connection
 * thread past the stop's bound without a name server of its own. The library
 * is built for the tests and never installed; the service knows nothing of
 * it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

typedef int (*GetaddrinfoFn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

/* True when node:service is the lookup to hold. */
static int IsStalled(const char* node, const char* service) {
  const char* stalled = getenv("QUELOR_TEST_STALLED_LOOKUP");
  if (stalled == NULL || node == NULL || service == NULL) return 0;
  const char* colon = strrchr(stalled, ':');
  if (colon == NULL) return 0;
  const size_t host_len = (size_t)(colon - stalled);
  return strlen(node) == host_len && strncmp(node, stalled, host_len) == 0 && strcmp(service, colon + 1) == 0;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  if (IsStalled(node, service)) {
    const char* mark = getenv("QUELOR_TEST_STALLED_LOOKUP_MARK");
    if (mark != NULL) {
      int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
    for (;;) sleep(3600);
  }
  GetaddrinfoFn next = (GetaddrinfoFn)dlsym(RTLD_NEXT, "getaddrinfo");
  if (next == NULL) return EAI_SYSTEM;
  return next(node, service, hints, res);
}
