#include "kq/machine/device_events.h"

#include <stdexcept>

#include "kq/machine/change_feed.h"
#include "kq/machine/devices.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"

namespace kq::machine {

namespace {

void announce(std::wstring_view class_guid, std::wstring_view name, bool arrival) {
  std::wstring guid = normalize_guid(class_guid);
  if (guid.empty()) throw std::invalid_argument("not an interface class GUID: " + text::to_utf8(class_guid));
  if (name.empty()) throw std::invalid_argument("a device interface needs a name");
  auto& c = db();
  {
    Transaction t(c);
    // Symbolic links compare without case, as Windows compares them.
    std::string wanted = text::to_utf8(text::upper(name));
    auto& s = c.prepare("SELECT id, path FROM device_interfaces WHERE class_guid=?1");
    s.bind(1, text::to_utf8(guid));
    std::vector<int64_t> ids;
    while (s.step())
      if (text::to_utf8(text::upper(text::from_utf8(s.text(1)))) == wanted) ids.push_back(s.int64(0));
    s.reset();
    for (int64_t id : ids)
      c.prepare("UPDATE device_interfaces SET enabled=?2 WHERE id=?1").bind(1, id).bind(2, arrival ? 1 : 0).exec();
    log_change(c, arrival ? "device.interface.arrival" : "device.interface.removal", text::to_utf8(guid),
               text::to_utf8(name));
    t.commit();
  }
  ChangeFeed::poke();
}

}  // namespace

void device_interface_arrival(std::wstring_view class_guid, std::wstring_view name) { announce(class_guid, name, true); }
void device_interface_removal(std::wstring_view class_guid, std::wstring_view name) { announce(class_guid, name, false); }

}  // namespace kq::machine
