#include <gtest/gtest.h>

#include <set>
#include <string>

#include "corrick/error.hpp"

namespace {

using corrick::AfcError;
using corrick::CorrickError;
using Kind = CorrickError::Kind;
namespace plist = platform::plist;

TEST(DeviceErrorMapping, FirstMatchingRuleWins) {
  struct Case {
    std::string error;
    plist::Dictionary reply;
    std::optional<Kind> kind;  // none: the mapping does not know the text
    std::string display;
  };
  const Case cases[] = {
      {"xx NSDebugDescription=Canceled by user. Developer mode is not enabled.", {}, Kind::CanceledByUser,
       "canceled by user"},
      {"Developer mode is not enabled.", {}, Kind::DeveloperModeNotEnabled, "Developer mode is not enabled"},
      {"DeviceLocked", {}, Kind::DeviceLocked, "device locked"},
      {"DeviceLocked ", {}, std::nullopt, ""},
      {"devicelocked", {}, std::nullopt, ""},
      {"GetProhibited", {}, Kind::GetProhibited, "this request was prohibited"},
      {"InvalidHostID", {}, Kind::InvalidHostID, "device does not have pairing file"},
      {"InternalError", {}, Kind::InternalError, "internal error"},
      {"InternalError",
       {{"DetailedError", "x: There is no matching entry in the device map for /Developer, sorry"}},
       Kind::ImageNotMounted,
       "image not mounted"},
      {"SessionInactive", {}, Kind::SessionInactive, "no SSL session is active"},
      {"MalformedCommand", {}, Kind::MalformedCommand, "malformed command"},
      {"UnsupportedWatchKey", {}, Kind::UnsupportedWatchKey, "unsupported watch key"},
      {"ApplicationVerificationFailed",
       {{"ErrorDescription", "no valid profile"}},
       Kind::ApplicationVerificationFailed,
       "Application verification failed: no valid profile"},
      {"ApplicationVerificationFailed",
       {{"ErrorDescription", std::int64_t{7}}},
       Kind::ApplicationVerificationFailed,
       "Application verification failed: No context"},
      {"Foo", {{"ErrorDescription", "Bar"}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto e = corrick::map_device_error(c.error, c.reply);
    ASSERT_EQ(e.has_value(), c.kind.has_value()) << c.error;
    if (!e) continue;
    EXPECT_EQ(e->kind(), *c.kind) << c.error;
    EXPECT_EQ(e->display(), c.display);
    EXPECT_STREQ(e->what(), c.display.c_str());
  }
}

TEST(DeviceErrorMapping, InternalErrorKeepsItsDetailOutOfTheText) {
  auto no_detail = corrick::map_device_error("InternalError", {{"DetailedError", std::int64_t{1}}});
  ASSERT_TRUE(no_detail);
  EXPECT_EQ(*no_detail->text(), "No context");
  auto detail = corrick::map_device_error("InternalError", {{"DetailedError", "disk full"}});
  ASSERT_TRUE(detail);
  EXPECT_EQ(*detail->text(), "disk full");
  EXPECT_EQ(detail->display(), "internal error");
}

TEST(DeviceErrorMapping, UnknownErrorsCarryTheNameAndAnyDescription) {
  EXPECT_EQ(corrick::device_error_from_reply("Foo", {{"ErrorDescription", "Bar"}}).display(),
            "unknown error `Foo (Bar)` returned from device");
  EXPECT_EQ(*corrick::device_error_from_reply("Foo", {}).text(), "Foo");
  EXPECT_EQ(corrick::device_error_from_reply("DeviceLocked", {{"ErrorDescription", "Bar"}}).kind(), Kind::DeviceLocked);
}

TEST(CorrickErrorTexts, PayloadsAppearWhereTheTextsPutThem) {
  struct Case {
    CorrickError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {CorrickError::not_enough_bytes(3, 8), "not enough bytes, expected 8, got 3", "NotEnoughBytes(3, 8)"},
      {CorrickError::ffi_buffer_too_small(10, 4), "buffer passed is too small - needs 10, got 4",
       "FfiBufferTooSmall(10, 4)"},
      {CorrickError::afc(*corrick::afc_error_from_status(1)), "afc error: Unknown error", "Afc(UnknownError)"},
      {CorrickError::afc(*corrick::afc_error_from_status(24)), "afc error: Unknown error", "Afc(UnknownError)"},
      {CorrickError::afc(*corrick::afc_error_from_status(99)), "afc error: Unknown error", "Afc(UnknownError)"},
      {CorrickError::afc(*corrick::afc_error_from_status(8)), "afc error: Object not found", "Afc(ObjectNotFound)"},
      {CorrickError::afc(*corrick::afc_error_from_status(36)), "afc error: Missing file attribute",
       "Afc(MissingAttribute)"},
      {CorrickError::usbmuxd(corrick::UsbmuxdError(corrick::UsbmuxdError::Kind::BadVersion)), "usb bad version",
       "Usbmuxd(BadVersion)"},
      {CorrickError::usbmuxd(corrick::UsbmuxdError(corrick::UsbmuxdError::Kind::MissingField, "DeviceID")),
       "request missing required field: DeviceID", "Usbmuxd(MissingField(\"DeviceID\"))"},
      {CorrickError::installation_proxy(
           corrick::InstallationProxyError(corrick::InstallationProxyError::Kind::OperationFailed, "No space")),
       "installation proxy operation failed: No space", "InstallationProxy(OperationFailed(\"No space\"))"},
      {CorrickError::heartbeat(corrick::HeartbeatError::SleepyTime), "device went to sleep", "Heartbeat(SleepyTime)"},
      {CorrickError::cd_tunnel(corrick::CdTunnelError::SizeMismatch),
       "proclaimed packet size does not match actual size", "CdTunnel(SizeMismatch)"},
      {CorrickError::unexpected_response("missing \"Status\""), "unexpected response from device: missing \"Status\"",
       "UnexpectedResponse(\"missing \\\"Status\\\"\")"},
      {CorrickError(Kind::Timeout), "Operation Timeout", "Timeout"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_FALSE(corrick::afc_error_from_status(0));
}

TEST(CorrickErrorTexts, CausesFollowTheDisplayText) {
  auto sock = CorrickError::socket(std::make_error_code(std::errc::connection_reset));
  EXPECT_EQ(sock.display(), "device socket io failed");
  EXPECT_EQ(sock.full_text(), "device socket io failed: " + std::make_error_code(std::errc::connection_reset).message());
  EXPECT_EQ(CorrickError::plist("unexpected end").full_text(), "io on plist: unexpected end");
  EXPECT_EQ(CorrickError::afc(AfcError::PermDenied).cause(), "Permission denied");
  EXPECT_FALSE(CorrickError::unexpected_response("x").cause());
  EXPECT_FALSE(CorrickError(Kind::DeviceLocked).cause());
}

TEST(CorrickErrorTexts, EveryKindHasItsOwnNameInOrder) {
  std::set<std::string> names;
  for (std::size_t i = 0; i < CorrickError::kind_count; ++i) {
    CorrickError e(static_cast<Kind>(i));
    EXPECT_FALSE(e.display().empty()) << i;
    names.insert(std::string(corrick::kind_name(static_cast<Kind>(i))));
  }
  EXPECT_EQ(names.size(), CorrickError::kind_count);
  EXPECT_EQ(corrick::kind_name(Kind::Socket), "Socket");
  EXPECT_EQ(corrick::kind_name(Kind::UnexpectedResponse), "UnexpectedResponse");
  EXPECT_EQ(static_cast<int>(Kind::UnexpectedResponse), 12);
  EXPECT_EQ(static_cast<int>(Kind::Usbmuxd), 35);
  EXPECT_EQ(corrick::kind_name(Kind::ApplicationVerificationFailed), "ApplicationVerificationFailed");
}

}  // namespace
