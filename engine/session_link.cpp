/*
 * Copies session state into the link's own fields: type, image kinds and RS-485 offer after a
 * load, the connection ticks separately. These are snapshots, so a later change needs the matching
 * function called again.
 */
#include "engine/session_link.h"

#include "engine/engine.h"
#include "link/device_classes.h"
#include "link/device_profile.h"
#include "platform/port_chooser.h"

namespace isp {

std::vector<std::uint16_t> deliveredTypes(const Engine& e) {
  std::vector<std::uint16_t> types;
  // Starts at 1 and includes the highest type, so the result is ascending without duplicates.
  for (std::uint16_t t = 1; t <= kHighestDeviceType; ++t)
    if (e.ctx.firmware.presence.present(t)) types.push_back(t);
  return types;
}

void linkFollowsImage(Engine& e) {
  LinkSession& ls = e.link().session;
  ls.DeviceType = e.type();
  ls.entryKind = e.image().entryKind;
  ls.sizeKind = e.image().sizeKind;
  ls.Rs485Offered = Rs485Offered(deliveredTypes(e));
}

void linkFollowsConnection(Engine& e) {
  // Without a port chooser the link keeps its previous flags.
  if (!e.s.ports) return;
  LinkSession& ls = e.link().session;
  ls.useRs485 = e.s.ports->options().rs485;
  ls.directConnection = e.s.ports->options().directRS;
}

void openImage(Engine& e, const std::string& resourceName, std::int32_t resourceSize, std::uint16_t requestedType) {
  e.s.reader.OpenFile(resourceName, resourceSize, requestedType);
  linkFollowsImage(e);
}

}  // namespace isp
