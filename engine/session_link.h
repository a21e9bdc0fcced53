#pragma once
// What the link is told of the session. The bus address, the reported type and the
// processor index are the link's own fields, named by the session (ProgrammingSession);
// the rest changes at two moments only, and is handed over there: when an image is
// loaded, and when the user has chosen the connection.
#include <cstdint>
#include <string>
#include <vector>

namespace isp {

class Engine;

// The device types whose images the delivered set holds (for the RS-485 offer).
std::vector<std::uint16_t> deliveredTypes(const Engine& e);

// The link frames for the current type and the working image (and offers RS-485 by
// the delivered set).
void linkFollowsImage(Engine& e);

// The connection dialog's "Us&e RS-485" and "&Direct connection" ticks, as the link
// frames by them.
void linkFollowsConnection(Engine& e);

// The engine's one way to load an image (ContainerReader::OpenFile): the link follows
// whatever the load left.
void openImage(Engine& e, const std::string& resourceName, std::int32_t resourceSize, std::uint16_t requestedType);

}  // namespace isp
