// padtool ports: the verdict on who may open a device, with the fix it names.

#include <gtest/gtest.h>

#include <string>

#include "ports.h"

namespace padtool {
namespace {

struct AccessCase {
  const char* name;
  AccessFacts facts;
  bool mayOpen;
  const char* text;  // the verdict, or a part of it that must be there
};
void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }

AccessFacts device(const char* owner, const char* group, unsigned mode) {
  AccessFacts f;
  f.owner = owner;
  f.group = group;
  f.mode = mode;
  return f;
}
AccessFacts with(AccessFacts f, bool AccessFacts::*flag) {
  f.*flag = true;
  return f;
}

class Access : public ::testing::TestWithParam<AccessCase> {};

TEST_P(Access, VerdictAndFix) {
  const AccessCase& c = GetParam();
  const AccessVerdict v = judgeAccess(c.facts);
  EXPECT_EQ(v.mayOpen, c.mayOpen);
  EXPECT_NE(v.text.find(c.text), std::string::npos) << v.text;
}

const AccessFacts kDialout = device("root", "dialout", 0660);
const AccessFacts kUucp = device("root", "uucp", 0660);
const AccessFacts kRootOnly = device("root", "root", 0600);

INSTANTIATE_TEST_SUITE_P(
    , Access,
    ::testing::Values(
        AccessCase{"Root", with(kRootOnly, &AccessFacts::asRoot), true, "you may open it (as root)"},
        AccessCase{"InTheGroup", with(kDialout, &AccessFacts::inGroupNow), true, "you may open it"},
        AccessCase{"NotInTheGroup", kDialout, false,
                   "you may not open it: it belongs to the group dialout; fix: sudo usermod -aG dialout $USER, then "
                   "log in again"},
        // Another distribution's group gets the same fix with its name.
        AccessCase{"OtherGroup", kUucp, false, "sudo usermod -aG uucp $USER, then log in again"},
        // Added to the group, but this login predates that.
        AccessCase{"MemberSinceThisLogin", with(kDialout, &AccessFacts::inGroupByAccount), false,
                   "is in the group dialout, but this login is older than that; log in again"},
        AccessCase{"Owner", with(device("me", "tty", 0620), &AccessFacts::asOwner), true, "you may open it"},
        // The owner's bits alone count for the owner, even where the group's would do.
        AccessCase{"OwnerWithoutRights", with(with(device("me", "dialout", 0460), &AccessFacts::asOwner),
                                               &AccessFacts::inGroupNow),
                   false, "only me may"},
        AccessCase{"EveryoneMay", device("root", "root", 0666), true, "you may open it"},
        // No group to join: the fix is a udev rule, in the README.
        AccessCase{"RootOnly", kRootOnly, false,
                   "only root may; a udev rule can give it to the group dialout (see the README, section \"Ports "
                   "that are often in the way\")"}),
    [](const ::testing::TestParamInfo<AccessCase>& info) { return std::string(info.param.name); });

TEST(ModeText, ShowsTypeAndPermissionsAsLsDoes) {
  EXPECT_EQ(modeText(0660), "crw-rw----");
  EXPECT_EQ(modeText(0620), "crw--w----");
  EXPECT_EQ(modeText(0755, '-'), "-rwxr-xr-x");
}

// A port whose holders the system tells only to a program that opens it
// (Windows): the listing says it does not know, and why it does not open
// the port to find out.
TEST(FormatSurvey, HoldersNotKnownWithoutOpeningThePort) {
  PortsSurvey survey;
  survey.modemManagerKnown = false;
  SerialDevice com;
  com.path = com.device = "COM3";
  com.driver = "\\Device\\Serial0";
  com.holdersKnown = false;
  com.ports = {"COM3 (default)"};
  survey.devices.push_back(com);
  EXPECT_EQ(formatSurvey(survey),
            "COM3\n"
            "  by-id       -\n"
            "  driver      \\Device\\Serial0\n"
            "  usb         -\n"
            "  latency     -\n"
            "  access      -\n"
            "  in use      not known: the system says so only to a program that opens the port, and opening raises "
            "DTR and RTS, which resets many devices\n"
            "  port        COM3 (default)\n"
            "\n");
}

}  // namespace
}  // namespace padtool
