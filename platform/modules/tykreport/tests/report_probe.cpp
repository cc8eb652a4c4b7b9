// A program with a telemetry client, for what a crash leaves behind: it stores the events
// it is told to, starts the upload, prints "stored", and shuts the client down when its
// input ends.
//   report_probe <events to store>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tyk/dorvak_client/dorvak_client.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  HMODULE library = LoadLibraryW(L"tykreport.dll");
  auto create = reinterpret_cast<decltype(&tyk_dorvak_client_detail_CreateDorvakClientModule)>(
      GetProcAddress(library, "tyk_dorvak_client_detail_CreateDorvakClientModule"));
  if (!create) return 3;
  auto module = create();
  module->SetLogFile(L"C:\\ProgramData\\Client\\report.log");
  auto client = module->CreateClient(L"C:\\ProgramData\\Client");
  for (int i = 0, count = std::atoi(argv[1]); i < count; ++i) {
    tyk::dorvak_client::client_event event;
    event.category = 42;
    event.payload = {static_cast<uint8_t>(i)};
    if (!client->Submit(event)) return 4;
  }
  module->GetConfiguration()->SetOptions(module->GetConfiguration()->GetOptions());
  std::puts("stored");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  module->Shutdown(tyk::threading::universal_timeout::milliseconds(5000));
  return 0;
}
