/* The floor for the start-up figure: a static C program that listens on the loopback address,
 * writes its port where the control app writes its own ($LOCALAPPDATA/KestruneServer/
 * control-port.txt) and answers one request with a fixed page.
 *
 *   hello_server      (built with -static by bench/run, timed by startup_probe) */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

int main(void) {
  const char* local = getenv("LOCALAPPDATA");
  if (!local) return 1;
  char dir[4096], file[4200], tmp[4300];
  snprintf(dir, sizeof dir, "%s/KestruneServer", local);
  mkdir(dir, 0700);
  snprintf(file, sizeof file, "%s/control-port.txt", dir);
  snprintf(tmp, sizeof tmp, "%s.tmp", file);

  int sock = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (sock < 0 || bind(sock, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(sock, 16) != 0 ||
      getsockname(sock, (struct sockaddr*)&addr, &len) != 0) {
    return 1;
  }
  FILE* f = fopen(tmp, "w");
  if (!f) return 1;
  fprintf(f, "%d", ntohs(addr.sin_port));
  fclose(f);
  rename(tmp, file); /* the port appears whole */

  int conn = accept(sock, NULL, NULL);
  if (conn < 0) return 1;
  char buf[4096];
  size_t got = 0;
  while (got < sizeof buf - 1) {
    ssize_t n = read(conn, buf + got, sizeof buf - 1 - got);
    if (n <= 0) break;
    got += (size_t)n;
    buf[got] = '\0';
    if (strstr(buf, "\r\n\r\n")) break;
  }
  static const char answer[] =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 6\r\n\r\nhello\n";
  if (write(conn, answer, sizeof answer - 1) < 0) return 1;
  close(conn);
  return 0;
}
