/*
 * Marks device interfaces enabled or disabled when one arrives or is removed, and records the
 * change. Both public entry points go through announce. announce checks the class GUID and the
 * name, then works inside one transaction: it finds interface rows by class and by path compared
 * without case, flips their enabled flag and logs one arrival or removal event. It commits, and
 * only after that pokes the change feed, so listeners see the committed rows.
 */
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
    auto& s = c.prepare(
        "SELECT i.id, d.instance_id FROM device_interfaces i JOIN devices d ON d.uinstance = i.device "
        "WHERE i.class_guid=?1 AND upper(i.path)=?2");
    s.bind(1, text::to_utf8(guid)).bind(2, wanted);
    // The rows are collected and the statement reset before the updates run, so no query is left
    // mid-step while other statements execute.
    std::vector<std::pair<int64_t, std::string>> found;
    while (s.step()) found.emplace_back(s.int64(0), s.text(1));
    s.reset();
    for (const auto& [id, instance] : found)
      c.prepare("UPDATE device_interfaces SET enabled=?2 WHERE id=?1").bind(1, id).bind(2, arrival ? 1 : 0).exec();
    // A name the machine's table does not hold is announced all the same, without a device.
    log_interface_change(c, found.empty() ? std::wstring() : text::from_utf8(found[0].second), guid, name, arrival);
    t.commit();
  }
  ChangeFeed::poke();
}

}  // namespace

void device_interface_arrival(std::wstring_view class_guid, std::wstring_view name) { announce(class_guid, name, true); }
void device_interface_removal(std::wstring_view class_guid, std::wstring_view name) { announce(class_guid, name, false); }

}  // namespace kq::machine
