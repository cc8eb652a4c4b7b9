// A program of the machine that fetches URLs with libcurl, whose names the machine
// resolves: "kq_name_fetch <url>..." prints "<curl result> <status> <body>" for each.
#include <curl/curl.h>

#include <cstdio>
#include <string>

namespace {

size_t append(char* data, size_t size, size_t count, void* to) {
  static_cast<std::string*>(to)->append(data, size * count);
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: kq_name_fetch <url>...\n", stderr);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  for (int i = 1; i < argc; ++i) {
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, argv[i]);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    std::printf("%d %ld %s\n", static_cast<int>(result), status, body.c_str());
  }
  curl_global_cleanup();
  return 0;
}
