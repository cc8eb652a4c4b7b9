// A program of the machine that uses libcurl as the product does, for tests that need
// another process: "net_probe get <url>" prints "<curl result> <status> <body>";
// "net_probe token" takes two initialisation tokens and prints the references held.
#include <windows.h>

#include <cstdio>
#include <string>

#include "net/safe_curl_init.h"

namespace {

size_t append(char* data, size_t size, size_t count, void* to) {
  static_cast<std::string*>(to)->append(data, size * count);
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "get" && argc == 3) {
    tyk::net::CurlSafeGlobalInit token;
    CURL* curl = safe_curl_init::easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, argv[2]);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    std::printf("%d %ld %s\n", static_cast<int>(result), status, body.c_str());
    return 0;
  }
  if (verb == "token") {
    tyk::net::CurlSafeGlobalInit first;
    tyk::net::CurlSafeGlobalInit second;
    std::printf("%u\n", safe_curl_init::reference_count());
    return 0;
  }
  std::fputs("usage: net_probe get <url> | token\n", stderr);
  return 2;
}
