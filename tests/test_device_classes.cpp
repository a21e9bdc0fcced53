/*
 * Pins down which device types belong to which class, and how the serial override and the RS-485
 * mapping change the answer. One parameterised test runs every class predicate over a list of
 * types it must accept and a list it must refuse. The remaining tests cover what a one-argument
 * predicate cannot show: the range and list forms of typeIn, the extra arguments, and the choice
 * between type 199 and its mapped number 30199.
 */
#include <gtest/gtest.h>

#include <vector>

#include "link/device_classes.h"

namespace isp {
namespace {

// The two lists are samples, not the whole class. A type in neither list is not checked, so a
// changed class needs its new edges added here.
struct ClassCase {
  const char* name;
  bool (*predicate)(std::uint16_t);
  std::vector<std::uint16_t> members;
  std::vector<std::uint16_t> nonMembers;
};

// The table holds plain one-argument function pointers, so predicates with a second argument are
// wrapped with that argument fixed: override 0 here, and no mapping for RestartHidden.
bool usesHidSerialOff(std::uint16_t t) { return UsesHid(t, 0); }
bool usesHidChainSerialOff(std::uint16_t t) { return UsesHidChain(t, 0); }
bool restartHiddenUnmapped(std::uint16_t t) { return RestartHidden(t, false); }

// GoogleTest finds this overload by the argument's namespace and prints the class name instead of
// the raw bytes of the struct.
void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.name; }

class DeviceClassTable : public ::testing::TestWithParam<ClassCase> {};

TEST_P(DeviceClassTable, MembersInAndNeighboursOut) {
  const ClassCase& c = GetParam();
  for (std::uint16_t t : c.members) EXPECT_TRUE(c.predicate(t)) << c.name << " should hold " << t;
  for (std::uint16_t t : c.nonMembers) EXPECT_FALSE(c.predicate(t)) << c.name << " should not hold " << t;
}

// The lists favour the ends of ranges and the numbers beside them: 166 to 168 are in
// SecondGenPanel, 165 and 169 are not. Similar classes must not be derived from each other.
// MemoryImageTypes and VerifyByCompare are no opposites, as 102, 116 and 150 are in both;
// UsesHidChain lacks 138, 159 and 189, which UsesHid holds. The names double as test names, so
// they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Classes, DeviceClassTable,
    ::testing::Values(
        ClassCase{"UsesHid", usesHidSerialOff, {39, 41, 100, 105, 131, 138, 141, 142, 144, 154, 159, 165, 189, 191, 262},
                  {0, 38, 40, 101, 140, 143, 166, 190, 261, 263, 30199}},
        ClassCase{"UsesHidChain", usesHidChainSerialOff, {39, 41, 100, 105, 131, 141, 142, 144, 154, 165, 191, 262},
                  {138, 159, 189, 40, 143}},
        ClassCase{"NoScrambling", NoScrambling,
                  {39, 262, 138, 28, 38, 109, 159, 166, 168, 176, 179, 189, 190, 193, 199, 217, 220, 223, 226, 228,
                   233, 238, 241, 243, 245, 247},
                  {1, 27, 29, 110, 160, 169, 218, 219, 221, 227, 229, 239, 242, 244, 246, 248, 30199}},
        ClassCase{"SecondGenPanel", SecondGenPanel, {166, 167, 168}, {165, 169}},
        ClassCase{"SlowModeOffered", SlowModeOffered,
                  {1, 2, 7, 11, 12, 25, 27, 29, 30, 33, 34, 36, 37, 40, 42, 45, 58, 61, 99, 126, 135, 140, 159, 240},
                  {3, 8, 13, 26, 28, 31, 35, 41, 100, 160, 241}},
        ClassCase{"RestartHidden", restartHiddenUnmapped,
                  {28, 38, 68, 75, 80, 85, 88, 97, 101, 102, 109, 114, 118, 123, 134, 151, 159, 160, 162, 163, 176,
                   179, 189, 190, 193, 198, 199, 200, 217, 220, 223, 226, 228, 233, 238},
                  {27, 67, 76, 79, 86, 103, 119, 161, 166, 218, 227, 239, 30199}},
        ClassCase{"MemoryImageTypes", MemoryImageTypes,
                  {26, 28, 30, 34, 37, 39, 41, 42, 99, 100, 102, 105, 116, 119, 125, 131, 135, 138, 140, 144, 146,
                   148, 150, 152, 154, 157, 160, 162, 163, 165, 169, 176, 178, 189, 191, 208, 209, 215, 220, 223,
                   228, 233, 248},
                  {25, 27, 31, 35, 40, 101, 118, 126, 139, 149, 151, 161, 177, 192, 207, 210, 221, 229, 249}},
        ClassCase{"VerifyByCompare", VerifyByCompare,
                  {1, 25, 27, 31, 102, 116, 136, 139, 150, 177, 207, 221, 229, 239, 249, 30199},
                  {26, 28, 30, 34, 37, 39, 41, 42, 99, 100, 105, 131, 135, 137, 138, 140, 144, 146, 148, 152, 154,
                   157, 160, 162, 163, 165, 169, 176, 178, 189, 191, 208, 209, 215, 220, 223, 228, 233, 238, 240,
                   248}},
        ClassCase{"VersionCheckTypes", VersionCheckTypes,
                  {26, 28, 34, 38, 39, 41, 95, 96, 99, 100, 105, 118, 124, 132, 134, 200, 253, 256, 262, 30199},
                  {1, 27, 29, 40, 97, 101, 117, 123, 133, 254, 255}},
        ClassCase{"TwoProcessorPanel", TwoProcessorPanel, {241, 243, 245, 247}, {240, 242, 244, 246, 248}},
        ClassCase{"BlocksAsFrames", BlocksAsFrames,
                  {159, 189, 190, 193, 199, 207, 208, 210, 214, 217, 225, 226, 228, 233, 238},
                  {158, 188, 209, 215, 216, 218, 224, 227, 239, 30199}}),
    [](const ::testing::TestParamInfo<ClassCase>& info) { return std::string(info.param.name); });

TEST(DeviceClasses, TypeInTakesRangesAndSingleTypesAlike) {
  constexpr TypeRange ranges[] = {{14, 16}, {20, 20}};
  constexpr std::uint16_t listed[] = {41, 105};
  struct Case {
    std::uint16_t type;
    bool inRanges, inList;
  };
  for (const Case& c : {Case{13, false, false}, Case{14, true, false}, Case{16, true, false}, Case{17, false, false},
                        Case{20, true, false}, Case{41, false, true}, Case{105, false, true}, Case{42, false, false}}) {
    // Ranges include both ends, so 14 and 16 match and 17 does not; {20, 20} stands for a single
    // type.
    EXPECT_EQ(typeIn(c.type, ranges), c.inRanges) << c.type;
    EXPECT_EQ(typeIn(c.type, {{14, 16}, {20, 20}}), c.inRanges) << c.type;
    EXPECT_EQ(typeIn(c.type, listed), c.inList) << c.type;
    // Two bare numbers are two types, not a range: 42 lies between 41 and 105 and must still be
    // refused.
    EXPECT_EQ(typeIn(c.type, {41, 105}), c.inList) << c.type;
  }
}

TEST(DeviceClasses, SerialOverrideTurnsEveryHidPredicateOff) {
  // Any non-zero override tried here switches HID off, even for 39, 159 and 262, which the table
  // above accepts with override 0.
  for (std::uint8_t override : {1, 2}) {
    EXPECT_FALSE(UsesHid(39, override));
    EXPECT_FALSE(UsesHid(159, override));
    EXPECT_FALSE(UsesHidChain(262, override));
  }
  // The serial blocks of a HID type stay unscrambled whichever way it is reached.
  EXPECT_TRUE(NoScrambling(39));
}

TEST(DeviceClasses, Rs485MappingOnlyForTheOfferedUncheckedPanel) {
  // Only 199 with the first flag set and the second clear becomes 30199. Each of the next three
  // calls changes one argument and must get its type back unchanged.
  EXPECT_EQ(mapRs485(199, true, false), 30199);
  EXPECT_EQ(mapRs485(199, true, true), 199);
  EXPECT_EQ(mapRs485(199, false, false), 199);
  EXPECT_EQ(mapRs485(198, true, false), 198);
  // The flag alone takes 199 out of the class. The mapped number 30199 is outside it as well, as
  // the table above checks with the flag clear.
  EXPECT_FALSE(RestartHidden(199, true));
  EXPECT_TRUE(RestartHidden(199, false));
}

TEST(DeviceClasses, Rs485OfferedWhenThePanelComesWithoutItsBusModules) {
  const std::vector<std::uint16_t> panelAlone{12, 199};
  const std::vector<std::uint16_t> withModule{199, 203};
  const std::vector<std::uint16_t> with208{199, 208};
  const std::vector<std::uint16_t> noPanel{193};
  EXPECT_TRUE(Rs485Offered(panelAlone));
  // One bus module in the list is enough to withdraw the offer, although the panel itself is
  // present.
  EXPECT_FALSE(Rs485Offered(withModule));
  EXPECT_TRUE(Rs485Offered(with208));  // 208 is not one of the panel's bus modules
  EXPECT_FALSE(Rs485Offered(noPanel));
  // An empty list holds no panel, so nothing is offered.
  EXPECT_FALSE(Rs485Offered({}));
}

}  // namespace
}  // namespace isp
