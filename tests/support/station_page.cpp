/*
 * Starts padstation with its page on a free loopback port, and speaks HTTP to it for tests.
 * startWithPage picks a port, starts the station and asks for /api/ports every 50 ms until it
 * answers 200. If the station ends and its stderr says it cannot listen, it tries another port, up
 * to 10 times. httpGet sends a single GET with Connection: close and reads until the peer closes
 * or 10 s pass without data.
 */
#include "station_page.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace padload::test {

StationWithPage startWithPage(const std::function<Process(int port)>& start) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const int port = freeLoopbackPort();
    Process station = start(port);
    // Listening or refused: one of the two is said before any box.
    for (;;) {
      if (httpGet(port, "/api/ports").status == 200) return {std::move(station), port};
      if (!station.running()) break;
      pollfd none{-1, 0, 0};
      // poll with no descriptors serves as a 50 ms sleep.
      poll(&none, 0, 50);
    }
    // Reaps the ended station, so its stderr is complete before it is searched.
    station.exitCode();
    if (station.err.find("cannot listen") == std::string::npos) {
      ADD_FAILURE() << "padstation did not start:\n" << station.out << station.err;
      // A port of 0 in the result tells the caller the page never came up.
      return {std::move(station), 0};
    }
  }
  ADD_FAILURE() << "no free port for the page";
  return {Process({"/bin/true"}), 0};
}

HttpAnswer httpGet(int port, const std::string& path) {
  HttpAnswer answer;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return answer;
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    close(fd);
    return answer;
  }
  std::string text;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    char buffer[8192];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, size_t(n));
  }
  close(fd);
  if (text.rfind("HTTP/1.1 ", 0) != 0) return answer;
  // The status code follows the 9-character "HTTP/1.1 " prefix. The body is everything after the
  // first blank line, taken as is with no chunk decoding.
  answer.status = std::atoi(text.c_str() + 9);
  const size_t body = text.find("\r\n\r\n");
  if (body != std::string::npos) answer.body = text.substr(body + 4);
  return answer;
}

}  // namespace padload::test
