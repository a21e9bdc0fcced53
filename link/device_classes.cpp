#include "link/device_classes.h"

#include <algorithm>

namespace isp {
namespace {

constexpr TypeRange kUsesHid[] = {{39, 39},   {41, 41},   {100, 100}, {105, 105}, {131, 131},
                                  {138, 138}, {141, 142}, {144, 144}, {154, 154}, {159, 159},
                                  {165, 165}, {189, 189}, {191, 191}, {262, 262}};

constexpr TypeRange kUsesHidChain[] = {{39, 39},   {41, 41},   {100, 100}, {105, 105},
                                       {131, 131}, {141, 142}, {144, 144}, {154, 154},
                                       {165, 165}, {191, 191}, {262, 262}};

// Besides every HID type.
constexpr TypeRange kNoScramblingSerial[] = {
    {28, 28},   {38, 38},   {109, 109}, {159, 159}, {166, 168}, {176, 176}, {179, 179},
    {189, 190}, {193, 217}, {220, 220}, {223, 226}, {228, 228}, {233, 238}, {241, 241},
    {243, 243}, {245, 245}, {247, 247}};

constexpr TypeRange kSecondGenPanel[] = {{166, 168}};

constexpr TypeRange kSlowModeOffered[] = {
    {1, 2},   {7, 7},   {11, 12}, {25, 25}, {27, 27},   {29, 30},   {33, 34},   {36, 37},
    {40, 40}, {42, 42}, {45, 45}, {58, 58}, {61, 61},   {99, 99},   {126, 126}, {135, 135},
    {140, 140}, {159, 159}, {240, 240}};

constexpr TypeRange kRestartHidden[] = {
    {28, 28},   {38, 38},   {68, 75},   {80, 85},   {88, 88},   {97, 97},   {101, 102},
    {109, 109}, {114, 118}, {123, 123}, {134, 134}, {151, 151}, {159, 160}, {162, 163},
    {176, 176}, {179, 179}, {189, 190}, {193, 198}, {200, 217}, {220, 220}, {223, 226},
    {228, 228}, {233, 238}};

constexpr TypeRange kMemoryImageTypes[] = {
    {26, 26},   {28, 30},   {34, 34},   {37, 39},   {41, 42},   {99, 100},  {102, 102},
    {105, 105}, {116, 116}, {119, 125}, {131, 131}, {135, 138}, {140, 140}, {144, 144},
    {146, 148}, {150, 150}, {152, 154}, {157, 160}, {162, 163}, {165, 165}, {169, 176},
    {178, 178}, {189, 191}, {208, 209}, {215, 220}, {223, 228}, {233, 248}};

// Verified by their own check instead of block comparison.
constexpr TypeRange kNotVerifiedByCompare[] = {
    {26, 26},   {28, 30},   {34, 34},   {37, 39},   {41, 42},   {99, 100},  {105, 105},
    {131, 131}, {135, 135}, {137, 138}, {140, 140}, {144, 144}, {146, 148}, {152, 154},
    {157, 160}, {162, 163}, {165, 165}, {169, 176}, {178, 178}, {189, 191}, {208, 209},
    {215, 220}, {223, 228}, {233, 238}, {240, 248}};

// "every type from 134 up except 254 and 255"
constexpr TypeRange kVersionCheckTypes[] = {{26, 26},   {28, 28},   {34, 34},   {38, 39},
                                            {41, 41},   {95, 96},   {99, 100},  {105, 105},
                                            {118, 118}, {124, 132}, {134, 253}, {256, 65535}};

constexpr TypeRange kTwoProcessorPanel[] = {{241, 241}, {243, 243}, {245, 245}, {247, 247}};

constexpr TypeRange kBlocksAsFrames[] = {{159, 159}, {189, 190}, {193, 208}, {210, 214}, {217, 217},
                                         {225, 226}, {228, 228}, {233, 238}};

// The bus modules whose presence in the set rules RS-485 out.
constexpr TypeRange kRs485BusModules[] = {{193, 198}, {200, 207}};

}  // namespace

bool typeIn(std::uint16_t type, std::span<const TypeRange> ranges) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [type](const TypeRange& r) { return type >= r.first && type <= r.last; });
}

bool typeIn(std::uint16_t type, std::span<const std::uint16_t> types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

std::uint16_t mapRs485(std::uint16_t type, bool rs485Offered, bool useRs485Checked) {
  return type == kRs485PanelType && rs485Offered && !useRs485Checked ? kDirectRs485PanelType : type;
}

bool Rs485Offered(std::span<const std::uint16_t> typesInSet) {
  const auto has = [&](auto pred) { return std::any_of(typesInSet.begin(), typesInSet.end(), pred); };
  return has([](std::uint16_t t) { return t == kRs485PanelType; }) &&
         !has([](std::uint16_t t) { return typeIn(t, kRs485BusModules); });
}

bool UsesHid(std::uint16_t type, std::uint8_t serialOverride) {
  return serialOverride == 0 && typeIn(type, kUsesHid);
}

bool UsesHidChain(std::uint16_t type, std::uint8_t serialOverride) {
  return serialOverride == 0 && typeIn(type, kUsesHidChain);
}

bool NoScrambling(std::uint16_t type) {
  // HID types count here whatever the serial override: their serial blocks are never scrambled either.
  return typeIn(type, kUsesHid) || typeIn(type, kNoScramblingSerial);
}

bool SecondGenPanel(std::uint16_t type) { return typeIn(type, kSecondGenPanel); }
bool SlowModeOffered(std::uint16_t type) { return typeIn(type, kSlowModeOffered); }

bool RestartHidden(std::uint16_t type, bool mappedToDirect) {
  return typeIn(type, kRestartHidden) || (type == kRs485PanelType && !mappedToDirect);
}

bool MemoryImageTypes(std::uint16_t type) { return typeIn(type, kMemoryImageTypes); }
bool VerifyByCompare(std::uint16_t type) { return !typeIn(type, kNotVerifiedByCompare); }
bool VersionCheckTypes(std::uint16_t type) { return typeIn(type, kVersionCheckTypes); }
bool TwoProcessorPanel(std::uint16_t reportedType) { return typeIn(reportedType, kTwoProcessorPanel); }
bool BlocksAsFrames(std::uint16_t mappedType) { return typeIn(mappedType, kBlocksAsFrames); }

}  // namespace isp
