// The real `corvane devices` binary against fake-usbmuxd, inside a private mount
// namespace whose /run is a fresh tmpfs, so the fake owns /run/usbmuxd (= /var/run/usbmuxd)
// without touching the machine's own.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <regex>

#include "tests/support/config_home.hpp"

using namespace corvane::testing;

namespace {

const std::filesystem::path CORVANE = std::filesystem::path(CORVANE_BINARY_DIR) / "corvane" / "corvane";
const std::filesystem::path FAKE_USBMUXD = std::filesystem::path(CORVANE_BINARY_DIR) / "tests" / "fake-usbmuxd";

// Starts the fake with the scenario file (none for an empty name), waits until it says it
// listens, runs the program with the given arguments and stops the fake. Everything is
// bounded by `timeout`.
const char* const SCRIPT = R"(set -u
scenario=$1; config=$2; out=$3; err=$4; status=$5; fake=$6; corvane=$7; shift 7
mount -t tmpfs corvane-test /run || exit 90
if [ -n "$scenario" ]; then
  "$fake" /run/usbmuxd "$scenario" >"$out.fake" & fake_pid=$!
  tries=0
  until grep -q '^listening on' "$out.fake" 2>/dev/null; do
    tries=$((tries + 1)); [ $tries -gt 400 ] && { kill $fake_pid; exit 91; }
    sleep 0.05
  done
fi
env -u SPDLOG_LEVEL -u USBMUXD_SOCKET_ADDRESS XDG_CONFIG_HOME="$config" NO_COLOR=1 "$corvane" "$@" >"$out" 2>"$err"
echo $? >"$status"
if [ -n "$scenario" ]; then kill $fake_pid; wait $fake_pid; fi
exit 0
)";

struct Outcome {
  int status = -1;
  std::string out, err;
};

bool namespaces_work() {
  return std::system("unshare -m sh -c 'mount -t tmpfs corvane-probe /run' >/dev/null 2>&1") == 0;
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// `scenario`: the fake's scenario as JSON, or empty for no daemon at all.
Outcome run_devices(const TempFolder& tmp, const std::string& scenario, const std::filesystem::path& config) {
  const auto dir = tmp.path();
  write_text(dir / "run.sh", SCRIPT);
  std::string scenario_file;
  if (!scenario.empty()) {
    scenario_file = (dir / "scenario.json").string();
    write_text(scenario_file, scenario);
  }
  std::string cmd = "timeout -k 5 60 unshare -m sh " + quoted((dir / "run.sh").string());
  for (const auto& arg : {scenario_file, config.string(), (dir / "out").string(), (dir / "err").string(),
                          (dir / "status").string(), FAKE_USBMUXD.string(), CORVANE.string()})
    cmd += " " + quoted(arg);
  cmd += " devices extra words";
  int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "the namespace script ended with " << rc;
  Outcome r;
  r.out = read_text(dir / "out");
  r.err = read_text(dir / "err");
  std::string status = read_text(dir / "status");
  if (!status.empty()) r.status = std::stoi(status);
  return r;
}

// Log lines start with a time stamp; the rest of the line is compared.
std::string without_timestamps(const std::string& out) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z )", std::regex::multiline);
  return std::regex_replace(out, stamp, "");
}

class DevicesCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespaces_work())
      GTEST_SKIP() << "cannot make a private mount namespace with a tmpfs over /run here "
                      "(unshare -m needs CAP_SYS_ADMIN)";
  }
  TempFolder tmp;
  TempFolder config;
};

}  // namespace

TEST_F(DevicesCommand, ReportsTwoTrustedDevicesAndWarnsAboutTheUntrustedOne) {
  // ECID 26 has a saved UniqueID; the device record asks for the team copy of Halvex.
  write_text(config.path() / "Corvane" / "UniqueIDs", "0x1a: " + std::string(64, 'c') + "\n");
  write_text(config.path() / "Corvane" / "config.json",
             R"({"devices": {"00008101-000A1B2C3D4E001E": {"name": "Ada", "bundle_id": "org.tarnwick.halvex.ABCDE12345"}}})");
  const char* scenario = R"({"devices": [
    {"device_id": 3, "udid": "00008101-000A1B2C3D4E001E",
     "values": {"DeviceName": "Ada's iPhone", "ProductVersion": "17.5.1", "UniqueChipID": 26},
     "apps": [{"bundle_id": "org.tarnwick.halvex", "version": "1.3.0"},
              {"bundle_id": "org.tarnwick.halvex.ABCDE12345", "version": "1.4.0"}]},
    {"device_id": 4, "udid": "00008110-0000DEADBEEF0001",
     "values": {"DeviceName": "Cy", "ProductVersion": "18.0", "UniqueChipID": 119},
     "lockdown_replies": {"StartSession": {"Request": "StartSession", "Error": "InvalidHostID"}}, "apps": []},
    {"device_id": 5, "udid": "00008030-00112233445566FF",
     "values": {"DeviceName": "Bo", "ProductVersion": "16.7.8", "UniqueChipID": 18446744073709551615},
     "apps": [{"bundle_id": "com.example.other", "version": "2.0"}]}]})";
  Outcome r = run_devices(tmp, scenario, config.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(without_timestamps(r.out),
            "warning corvane::device: 00008110-0000DEADBEEF0001: starting a lockdown session (is the device trusted?): "
            "device does not have pairing file\n"
            "Ada's iPhone (00008101-000A1B2C3D4E001E, iOS 17.5.1, ECID 0x000000000000001A)\n"
            "  Halvex 1.4.0 as org.tarnwick.halvex.ABCDE12345\n"
            "  UniqueID: saved on this computer (" +
                (config.path() / "Corvane" / "UniqueIDs").string() +
                ")\n"
                "Bo (00008030-00112233445566FF, iOS 16.7.8, ECID 0xFFFFFFFFFFFFFFFF)\n"
                "  Halvex isn't installed\n"
                "  UniqueID: none yet, the first install makes one\n");
  // The report writes nothing.
  EXPECT_FALSE(std::filesystem::exists(config.path() / "Corvane" / "config.json.bad"));
}

TEST_F(DevicesCommand, NoDaemonMeansNoDevicesAndSuccess) {
  Outcome r = run_devices(tmp, "", config.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(without_timestamps(r.out),
            "warning corvane::device: usbmuxd isn't reachable: device socket io failed\n"
            "no devices (is it plugged in with a cable and trusted? on Linux: is usbmuxd running?)\n");
  EXPECT_FALSE(std::filesystem::exists(config.path() / "Corvane"));
}

// The report's real limit on usbmuxd is waited out once: the binary has no other.
TEST_F(DevicesCommand, AUsbmuxdThatNeverAnswersFailsTheReportAtItsLimit) {
  Outcome r = run_devices(tmp, R"({"silent": ["ListDevices"]})", config.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: asking usbmuxd for devices\n\nCaused by:\n    0: usbmuxd stopped answering\n    1: Operation Timeout\n");
}

TEST_F(DevicesCommand, AFailedListingPrintsTheErrorWithItsCausesAndFails) {
  // A reply whose DeviceList is no array.
  Outcome r = run_devices(tmp, R"({"replies": {"ListDevices": {"DeviceList": "none"}}})", config.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: asking usbmuxd for devices\n\nCaused by:\n", 0), 0u) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
}
