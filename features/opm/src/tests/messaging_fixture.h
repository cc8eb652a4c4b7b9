// The messaging engine's machine with the routing core, the serialization module and the
// telemetry client beside the task core.
#pragma once
#include <json/value.h>

#include <string>

#include "opm_fixture.h"

namespace opm_test {

class MessagingTest : public OpmTest {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = OpmTest::image_overrides();
    for (const char* name : {"tykrouter", "tykserdes", "tykreport"}) image["libraries"][0]["names"].append(name);
    return image;
  }
  // How often the log holds the text (a line may go on over several: an exception's text).
  size_t logged_containing(const std::string& text) const {
    const std::string log = file_content(kLogFile);
    size_t count = 0;
    for (size_t at = log.find(text); at != log.npos; at = log.find(text, at + text.size())) ++count;
    return count;
  }
};

}  // namespace opm_test
