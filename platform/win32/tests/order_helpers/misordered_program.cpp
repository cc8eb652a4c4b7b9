#include <curl/curl.h>
#include <windows.h>

#include <cstdio>

int main() {
  std::printf("%s %lu\n", curl_version(), static_cast<unsigned long>(GetCurrentProcessId()));
  return 0;
}
