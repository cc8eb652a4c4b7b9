// The loopback peer of the conformance run's HTTP probe: an HTTP and an HTTPS server of the
// test kit. Prints "<http port> <https port>" and serves until its input closes.
//   /headers  the request's Content-Type, Accept and Content-Length ("-" when absent)
//   /landed   "landed"
//   /down     (HTTPS) a redirect to http://127.0.0.1:<http port>/landed
//   /up       (HTTPS) a redirect to https://127.0.0.1:<https port>/landed
#include <cstdio>
#include <iostream>
#include <string>

#include "kq/testing/net/http_server.h"

using namespace kq::testing::net;

int main() {
  HttpServer plain, secure({.tls = true});
  for (HttpServer* server : {&plain, &secure}) {
    server->route("/headers", [](const Request& r) {
      const auto value = [&](const char* name) { return r.has_header(name) ? r.header(name) : std::string("-"); };
      return Reply::text(200, "type=" + value("Content-Type") + " accept=" + value("Accept") +
                                  " length=" + value("Content-Length"));
    });
    server->route("/landed", Reply::text(200, "landed"));
  }
  secure.route("/down", Reply::redirect(302, plain.url("/landed")));
  secure.route("/up", Reply::redirect(302, secure.url("/landed")));
  std::printf("%u %u\n", plain.port(), secure.port());
  std::fflush(stdout);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
