/* Modem lines for a pseudo-terminal, for test programs that expect a UART
 * behind their tty: wine in the Windows build's tests (scripts/wine-run.sh
 * loads it with LD_PRELOAD when PADLOAD_WINE_MODEM_SHIM names it) and QEMU
 * in the driver lab (tests/vm/lab.sh), whose serial chardev reads the modem
 * lines of its host tty for the guest's UART.
 *
 * wine's serial driver waits for comm events (WaitCommEvent) by reading the
 * line's interrupt counters (TIOCGICOUNT), the line status (TIOCSERGETLSR)
 * and the modem lines (TIOCMGET); a pseudo-terminal has none of them and
 * refuses with ENOTTY, so wine refuses the wait and the port falls back to
 * waiting by reading. Here those requests, refused by a pseudo-terminal
 * slave, are answered as a UART with its modem lines up would answer them:
 * CTS, DSR and carrier on, DTR and RTS as last set, no line errors so far,
 * the transmitter empty once the output queue is. Every other device and
 * request goes to the real ioctl untouched.
 *
 * With PADLOAD_SHIM_PARITY_AS_INPCK=1 (the driver lab), a program setting a
 * pseudo-terminal slave's attributes with parity on (PARENB) also sets the
 * input parity check (INPCK), and clears it with parity off: the
 * pseudo-terminal drops PARENB, but keeps INPCK, where boxsim reads it. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/serial.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/sysmacros.h>
#include <termios.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

/* The output lines as last set: one port per process in these tests. */
static int output_lines = TIOCM_DTR | TIOCM_RTS;

/* Unix98 pseudo-terminal slaves: majors 136 to 143. */
static int is_pty_slave(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

/* The answer a UART would give to `request`; -1 for requests not played. */
static int answer(ioctl_fn real, int fd, unsigned long request, void *arg) {
  const int lines = TIOCM_DTR | TIOCM_RTS;
  switch (request) {
    case TIOCMGET:
      *(int *)arg = output_lines | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
      return 0;
    case TIOCMSET:
      output_lines = *(const int *)arg & lines;
      return 0;
    case TIOCMBIS:
      output_lines |= *(const int *)arg & lines;
      return 0;
    case TIOCMBIC:
      output_lines &= ~(*(const int *)arg & lines);
      return 0;
    case TIOCGICOUNT:
      memset(arg, 0, sizeof(struct serial_icounter_struct));
      return 0;
    case TIOCSERGETLSR: {
      int queued = 0;
      *(unsigned int *)arg = real(fd, TIOCOUTQ, &queued) == 0 && queued == 0 ? TIOCSER_TEMT : 0;
      return 0;
    }
    default:
      return -1;
  }
}

int ioctl(int fd, unsigned long request, ...) {
  static ioctl_fn real;
  if (real == NULL) real = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
  va_list args;
  va_start(args, request);
  void *arg = va_arg(args, void *);
  va_end(args);

  const int result = real(fd, request, arg);
  if (result == 0 || (errno != ENOTTY && errno != EINVAL) || arg == NULL) return result;
  const int saved = errno;
  if (is_pty_slave(fd) && answer(real, fd, request, arg) == 0) return 0;
  errno = saved;
  return result;
}

/* glibc's tcsetattr makes its system call itself, past ioctl above. */
typedef int (*tcsetattr_fn)(int, int, const struct termios *);

int tcsetattr(int fd, int when, const struct termios *settings) {
  static tcsetattr_fn real;
  if (real == NULL) real = (tcsetattr_fn)dlsym(RTLD_NEXT, "tcsetattr");
  const char *parityAsInpck = getenv("PADLOAD_SHIM_PARITY_AS_INPCK");
  if (settings == NULL || parityAsInpck == NULL || strcmp(parityAsInpck, "1") != 0 || !is_pty_slave(fd))
    return real(fd, when, settings);
  struct termios shown = *settings;
  if (shown.c_cflag & PARENB)
    shown.c_iflag |= INPCK;
  else
    shown.c_iflag &= ~INPCK;
  return real(fd, when, &shown);
}
