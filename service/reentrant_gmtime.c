/* gmtime for the whole process with one result buffer per thread instead of
 * the C library's single static one, as gmtime_r does it.
 *
 * The metrics endpoint's HTTP server (civetweb, as Debian builds it) calls
 * gmtime for the Date line of the error replies it writes itself, such as
 * the one to a connection whose request did not come in time, and it does
 * so on each of its worker threads: two such replies at once would share the
 * library's buffer, and one could go out with the other's date. Defined in
 * the executable, this gmtime is the one every shared library's call finds.
 * The service's own code calls gmtime_r. */
#include <time.h>

struct tm* gmtime(const time_t* t) {
  static _Thread_local struct tm result;
  return gmtime_r(t, &result);
}
