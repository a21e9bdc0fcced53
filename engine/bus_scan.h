#pragma once
// Finding which bus addresses are occupied, without knowing anything of the modules:
// group requests ("everyone whose address matches, answer") narrowed step by step.
#include <cstdint>
#include <span>
#include <string>

#include "engine/bus_module_table.h"
#include "link/device_contract.h"
#include "platform/bytes.h"

namespace isp {

class Engine;

// The group requests themselves (prefix and range) are the device contract's.
using contract::bus::kPrefixQueryApplication;
using contract::bus::kPrefixQueryLoader;
using contract::bus::kRangeQuery;

// How long a group request is listened to (ms).
constexpr std::uint32_t kBusListenMs = 80;

// Sends the payload to the current target address and collects for `ms` whatever
// comes; the reply payload bytes. How many raw bytes arrived (a collision garbles
// the frame but not the count) is left in the link's parser.
Bytes listenToBus(Engine& e, std::span<const Byte> payload, std::uint32_t ms = kBusListenMs);

// A version reply: "V", digit, ".", two digits, the type, two bytes and their complements.
bool validVersionReply(const Bytes& reply);

// Narrows `table` from all addresses to the occupied ones, ten prefix levels deep; a
// group that stays silent through three requests is ruled out whole. `message` opens
// a status line; progress runs over the levels. Returns at once on abort.
void PrefixScan(Engine& e, const std::string& message, PrefixScanTable& table, Byte cmd);

// The access-control module bus: finds the bus's broadcast address by probing down
// from `high`, then splits low..high in halves while a range answers. The table is
// cleared and the occupied addresses of low..high become unread.
void RangeScan(Engine& e, const std::string& message, BusModules& bus, std::uint16_t low, std::uint16_t high);

}  // namespace isp
