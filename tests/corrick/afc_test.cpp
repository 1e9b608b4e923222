/*
 * Drives AfcClient against a fake AFC service and compares both ends: the requests and file tree
 * the fake recorded, and the results and errors the client gives. Tests plant faults in the fake,
 * take a client from the fixture and run coroutines under a deadline, so a hang turns into a
 * failure. A recurring question is what an error does to the connection. A reply that was read
 * whole leaves it usable, while a refused header makes the client give up its socket. The last
 * test needs no connection and feeds bytes straight to the listing parser.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corrick/services/afc/afc.hpp"
#include "platform/log/log.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/fake_afc.hpp"
#include "tests/fakes/socket_pair.hpp"
#include "tests/support/service_fixture.hpp"

namespace {

using corrick::AfcError;
using corrick::CorrickError;
using corrick::services::afc::afc_open_mode_write;
using corrick::services::afc::AfcClient;
using corrick::services::afc::parse_dir_listing;
using fakes::AfcFault;
using fakes::Bytes;
using fakes::run_with_deadline;
using platform::async::Task;

class AfcTest : public corvane::testing::ServiceFixture<fakes::FakeAfc, AfcClient> {
 protected:
  // A reference to the fixture's pointer, not a second owner, so it follows the fixture if that
  // pointer is set later or replaced.
  std::shared_ptr<fakes::FakeAfc>& afc = service;
};

// Bytes run 1, 8, 15 and so on, modulo 256: index 37 gives 260, stored as 4. As 7 is odd, a value
// comes back after 256 steps and no sooner, so lost or shifted bytes show up in a comparison.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

TEST_F(AfcTest, UploadNumbersPacketsAndSendsTheExactLengths) {
  const std::string path = "Library/Corvane/Certificate.p12";  // 31 bytes
  ASSERT_EQ(path.size(), 31u);
  // One byte more than 1 MiB, so the write has to be split into a full packet of 1048576 bytes and
  // a second one with a single byte.
  const Bytes data = pattern(1048577);
  afc->tree().make_dir("Library");

  testing::internal::CaptureStdout();
  AfcClient c = client();
  // The closure is a temporary that lives to the end of this statement. The coroutine reaches its
  // captures through it, so it must finish inside run_with_deadline and not be kept for later.
  run_with_deadline(rt, [&]() -> Task<void> {
    co_await c.make_dir("Library/Corvane");
    auto file = co_await c.open(path, afc_open_mode_write);
    co_await file.write({});  // nothing to send
    co_await file.write(data);
    // close takes the handle as an rvalue, so it cannot be used afterwards. Skipping it would
    // print the warning that the stdout check below rules out.
    co_await std::move(file).close();
  }());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  auto reqs = afc->requests();
  ASSERT_EQ(reqs.size(), 5u);
  struct Expected {
    std::uint64_t operation, entire_len, header_payload_len, payload_size;
  };
  // Make folder, open, two writes, close. The fixed header is 40 bytes and paths go out without a
  // NUL: 40 + 15 = 55 for "Library/Corvane", and 40 + 8 for the mode + 31 = 79 for the open. A
  // write has 40 + 8 for the descriptor = 48, and its data counts in entire_len alone: 48 +
  // 1048576 = 1048624. The empty write has no row, since it must send no packet.
  const Expected expected[] = {
      {9, 55, 55, 0}, {13, 79, 79, 0}, {16, 1048624, 48, 1048576}, {16, 49, 48, 1}, {20, 48, 48, 0}};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    // Numbers start at 0 and rise by one per request, so after five requests the client's counter
    // stands at 5.
    EXPECT_EQ(reqs[i].packet_num, i);
    EXPECT_EQ(reqs[i].operation, expected[i].operation);
    EXPECT_EQ(reqs[i].entire_len, expected[i].entire_len);
    EXPECT_EQ(reqs[i].header_payload_len, expected[i].header_payload_len);
    EXPECT_EQ(reqs[i].payload_size, expected[i].payload_size);
  }
  // The open request leads with the mode as eight little-endian bytes, and the path follows.
  EXPECT_EQ(Bytes(reqs[1].header_payload.begin(), reqs[1].header_payload.begin() + 8), (Bytes{3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(reqs[1].path, path);
  EXPECT_EQ(c.packet_counter(), 5u);
  EXPECT_EQ(afc->tree().file(path), data);
}

TEST_F(AfcTest, StatusCodesBecomeAfcErrorsAndLeaveTheConnectionInStep) {
  struct Case {
    std::uint64_t code;
    // Empty when the status means success and no error may be thrown.
    std::optional<AfcError> error;
    const char* display;
  };
  // Status 0 is success. Codes 1, 27 and 99 all end up as UnknownError, so the original number
  // cannot be told from the error.
  const Case cases[] = {
      {0, std::nullopt, ""},
      {8, AfcError::ObjectNotFound, "afc error: Object not found"},
      {1, AfcError::UnknownError, "afc error: Unknown error"},
      {27, AfcError::UnknownError, "afc error: Unknown error"},
      {99, AfcError::UnknownError, "afc error: Unknown error"},
      {30, AfcError::MuxError, "afc error: Multiplexer error"},
      {36, AfcError::MissingAttribute, "afc error: Missing file attribute"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.code);
    // The fault of the previous row matches the same operation and path, so it has to go first.
    afc->clear_faults();
    // Limited to operation 9 on the path "faulty", so the second make_dir on this connection gets
    // a normal answer.
    afc->add_fault(AfcFault::with_status(tc.code).on(9).at("faulty"));
    AfcClient c = client();
    std::optional<CorrickError> error;
    run_with_deadline(rt, [&]() -> Task<void> {
      try {
        co_await c.make_dir("faulty");
      } catch (const CorrickError& e) {
        // Kept for the checks after the run. The follow-up request stands after the handler
        // because co_await is not allowed inside one.
        error = e;
      }
      co_await c.make_dir("fine");  // the reply was read whole: the next request works
    }());
    // Stops the test on a mismatch, so the dereference of tc.error below is sound.
    ASSERT_EQ(error.has_value(), tc.error.has_value());
    if (error) {
      EXPECT_EQ(error->kind(), CorrickError::Kind::Afc);
      EXPECT_EQ(*error->afc_error(), *tc.error);
      EXPECT_STREQ(error->what(), tc.display);
    }
    EXPECT_TRUE(afc->tree().is_dir("fine"));
  }
}

TEST_F(AfcTest, RefusedReplyHeadersFailBeforeReadingOn) {
  // 2^64 - 1, the largest length a header can state. It must be refused from the header alone,
  // before memory is set aside for it.
  const std::uint64_t huge = ~std::uint64_t{0};
  struct Case {
    const char* name;
    AfcFault fault;
    CorrickError::Kind kind;
    std::optional<AfcError> afc_error;
  };
  // The first row breaks opcode and magic together and expects UnknownOpcode, which fixes the
  // order of the two checks. Lengths of 39 and 47 are one below their minimum, where an unsigned
  // subtraction such as 39 - 40 would wrap to a huge size. The cap rows go one byte over 65536 for
  // the header payload and 1048576 for the payload. Streams that end early are Socket errors, not
  // protocol errors.
  const Case cases[] = {
      {"operation 0 and bad magic", AfcFault::raw_reply(fakes::afc_raw_header("XXXXXXXX", 48, 48, 0, 0)), CorrickError::Kind::Afc,
       AfcError::UnknownOpcode},
      {"operation 31", AfcFault::raw_reply(fakes::afc_raw_header("CFA6LPAA", 48, 48, 0, 31)), CorrickError::Kind::Afc,
       AfcError::UnknownOpcode},
      {"bad magic", AfcFault::of(AfcFault::Kind::BadMagic), CorrickError::Kind::Afc, AfcError::InvalidMagic},
      {"header_payload_len below 40", AfcFault::raw_reply(fakes::afc_raw_header("CFA6LPAA", 48, 39, 0, 1)),
       CorrickError::Kind::UnexpectedResponse, std::nullopt},
      {"entire_len below header_payload_len", AfcFault::raw_reply(fakes::afc_raw_header("CFA6LPAA", 47, 48, 0, 1)),
       CorrickError::Kind::UnexpectedResponse, std::nullopt},
      {"header payload of 2^64 bytes", AfcFault::raw_reply(fakes::afc_raw_header("CFA6LPAA", huge, huge, 0, 1)),
       CorrickError::Kind::UnexpectedResponse, std::nullopt},
      {"header payload just over the cap",
       AfcFault::raw_reply(fakes::afc_raw_header("CFA6LPAA", 40 + 65537, 40 + 65537, 0, 1)), CorrickError::Kind::UnexpectedResponse,
       std::nullopt},
      {"payload just over the cap", AfcFault::raw_reply(fakes::afc_raw_header("CFA6LPAA", 48 + 1048577, 48, 0, 2)),
       CorrickError::Kind::UnexpectedResponse, std::nullopt},
      {"payload of 2^64 bytes", AfcFault::raw_reply(fakes::afc_raw_header("CFA6LPAA", huge, 48, 0, 2)),
       CorrickError::Kind::UnexpectedResponse, std::nullopt},
      {"short header", AfcFault::of(AfcFault::Kind::ShortHeader), CorrickError::Kind::Socket, std::nullopt},
      {"stream closed inside the header payload", AfcFault::of(AfcFault::Kind::CloseMidBody), CorrickError::Kind::Socket,
       std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    afc->clear_faults();
    afc->add_fault(tc.fault);
    // A new client per row, as the refused reply costs the previous one its socket.
    AfcClient c = client();
    std::optional<CorrickError> error;
    run_with_deadline(rt, [&]() -> Task<void> {
      try {
        co_await c.make_dir("x");
      } catch (const CorrickError& e) {
        error = e;
      }
    }());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), tc.kind) << error->what();
    if (tc.afc_error) {
      EXPECT_EQ(*error->afc_error(), *tc.afc_error);
    }
    // Whatever was refused, the rest of the stream is out of step and is not used again.
    EXPECT_FALSE(c.connection().has_socket());
  }
}

TEST_F(AfcTest, ShortStatusAndFileOpenReplies) {
  platform::log::CaptureSink logs;
  using fakes::afc_reply_bytes;
  // Four bytes where the code takes eight. They must not be read as status 8, which would come out
  // as ObjectNotFound.
  afc->add_fault(AfcFault::raw_reply(afc_reply_bytes(fakes::afc_op::Status, 0, {8, 0, 0, 0})).on(9));
  // Seven bytes of value 1, one short of a descriptor.
  afc->add_fault(AfcFault::raw_reply(afc_reply_bytes(fakes::afc_op::FileOpenRes, 0, Bytes(7, 1))).on(13).at("seven"));
  afc->add_fault(
      AfcFault::raw_reply(afc_reply_bytes(fakes::afc_op::FileOpenRes, 0, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}))
          .on(13)
          .at("eight"));
  AfcClient c = client();
  // Takes a callable, not a Task. `op` stays alive as a parameter while its coroutine runs, and
  // the captures with it. The same client serves each call, so a reply that is too short must
  // still leave the connection in step.
  auto expect_unexpected = [&](auto op, const char* text) {
    try {
      run_with_deadline(rt, op());
      ADD_FAILURE() << "no error";
    } catch (const CorrickError& e) {
      EXPECT_EQ(e.kind(), CorrickError::Kind::UnexpectedResponse);
      EXPECT_EQ(std::string(e.what()), std::string("unexpected response from device: ") + text);
    }
  };
  expect_unexpected([&]() -> Task<void> { co_await c.make_dir("d"); },
                    "AFC error status response too short for error code");
  EXPECT_TRUE(logs.contains("corrick::services::afc", platform::log::Level::Error,
                            "AFC returned error opcode, but not a code"));
  expect_unexpected([&]() -> Task<void> { co_await c.open("seven", afc_open_mode_write); },
                    "AFC FileOpen response header payload too short for fd");
  EXPECT_TRUE(logs.contains("corrick::services::afc", platform::log::Level::Warn,
                            "Header payload fd is less than 8 bytes"));

  testing::internal::CaptureStdout();
  std::uint64_t fd = run_with_deadline(rt, [&]() -> Task<std::uint64_t> {
    auto file = co_await c.open("eight", afc_open_mode_write);
    co_return file.fd();  // dropped unclosed on purpose
  }());
  // The descriptor is little-endian: the first byte sent, 0x88, is the lowest.
  EXPECT_EQ(fd, 0x1122334455667788u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "error: AFC file descriptor dropped without calling co_await AfcFileDescriptor::close() (eight)\n");
}

TEST_F(AfcTest, HandleGivenUpWithoutASuccessfulCloseSaysSoOnStandardOutput) {
  // Operation 16 is the write and 20 the close, as in the upload test; both opens succeed, so
  // there is a handle to lose.
  afc->add_fault(AfcFault::with_status(5).on(16).at("bad-write"));
  afc->add_fault(AfcFault::with_status(10).on(20).at("bad-close"));
  AfcClient c = client();
  // Ends at the opening bracket; the checks add the path and the rest.
  const std::string line = "error: AFC file descriptor dropped without calling co_await AfcFileDescriptor::close() (";

  testing::internal::CaptureStdout();
  run_with_deadline(rt, [&]() -> Task<void> {
    auto file = co_await c.open("bad-write", afc_open_mode_write);
    // A failed write does not close the handle. It dies open at the end of the coroutine, and that
    // prints the line.
    EXPECT_THROW(co_await file.write(pattern(10)), CorrickError);
  }());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), line + "bad-write)\n");

  testing::internal::CaptureStdout();
  std::optional<CorrickError> close_error;
  run_with_deadline(rt, [&]() -> Task<void> {
    auto file = co_await c.open("bad-close", afc_open_mode_write);
    try {
      // The device refuses, so the handle counts as given up although close was called.
      co_await std::move(file).close();
    } catch (const CorrickError& e) {
      close_error = e;
    }
  }());
  ASSERT_TRUE(close_error);
  EXPECT_EQ(*close_error->afc_error(), AfcError::PermDenied);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), line + "bad-close)\n");  // once, not again when destroyed
}

TEST_F(AfcTest, ListsAndRemovesFoldersAndFiles) {
  afc->tree().put_file("S/a", {1});
  afc->tree().put_file("S/d/b", {2});
  afc->tree().put_file("S/d b", {3});  // sorts between "S/d" and "S/d/b" in the tree
  AfcClient c = client();
  using Names = std::vector<std::string>;
  // Just the direct children, by bare name. "d" is listed once, although it exists merely as the
  // parent of a file.
  EXPECT_EQ(run_with_deadline(rt, c.read_dir("S")), (Names{"a", "d", "d b"}));
  EXPECT_EQ(run_with_deadline(rt, c.read_dir("S/d")), (Names{"b"}));

  struct Case {
    const char* name;
    // A callable that `cases` keeps alive, so the captures outlast the coroutine it starts.
    std::function<Task<void>()> op;
    std::optional<AfcError> error;
  };
  // The rows share one tree and one client, so their order matters: "S/d" is refused while "b" is
  // in it, then "b" goes, then the same removal succeeds.
  const Case cases[] = {
      {"listing a file", [&]() -> Task<void> { co_await c.read_dir("S/a"); }, AfcError::InvalidArg},
      {"listing nothing", [&]() -> Task<void> { co_await c.read_dir("gone"); }, AfcError::ObjectNotFound},
      {"removing a folder with entries", [&]() -> Task<void> { co_await c.remove_path("S/d"); }, AfcError::DirNotEmpty},
      {"removing nothing", [&]() -> Task<void> { co_await c.remove_path("gone"); }, AfcError::ObjectNotFound},
      {"removing a file", [&]() -> Task<void> { co_await c.remove_path("S/d/b"); }, std::nullopt},
      {"removing the emptied folder", [&]() -> Task<void> { co_await c.remove_path("S/d"); }, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<AfcError> error;
    try {
      run_with_deadline(rt, tc.op());
    } catch (const CorrickError& e) {
      ASSERT_EQ(e.kind(), CorrickError::Kind::Afc) << e.what();
      error = *e.afc_error();
    }
    EXPECT_EQ(error, tc.error);
    // A status error is a complete reply, so the socket must survive it.
    EXPECT_TRUE(c.connection().has_socket());
  }
  EXPECT_EQ(run_with_deadline(rt, c.read_dir("S")), (Names{"a", "d b"}));
  auto reqs = afc->requests();
  // Two listings, six cases and the final listing. Index 4 is thus the third case, the refused
  // removal of "S/d".
  ASSERT_EQ(reqs.size(), 9u);
  EXPECT_EQ(reqs[0].operation, fakes::afc_op::ReadDir);
  EXPECT_EQ(reqs[0].path, "S");
  // 40 header bytes and the one byte of "S".
  EXPECT_EQ(reqs[0].header_payload_len, 41u);
  EXPECT_EQ(reqs[4].operation, fakes::afc_op::RemovePath);
  EXPECT_EQ(reqs[4].path, "S/d");
}

TEST_F(AfcTest, ReadDirWantsADataReply) {
  // Status 0 means success but brings no listing. The client must report that and not return an
  // empty folder.
  afc->add_fault(AfcFault::with_status(0).on(fakes::afc_op::ReadDir));
  AfcClient c = client();
  try {
    run_with_deadline(rt, c.read_dir("S"));
    ADD_FAILURE() << "no error";
  } catch (const CorrickError& e) {
    EXPECT_EQ(e.kind(), CorrickError::Kind::UnexpectedResponse);
    EXPECT_STREQ(e.what(), "unexpected response from device: AFC ReadDir answered with Status instead of Data");
  }
  run_with_deadline(rt, c.make_dir("after"));  // the reply was read whole
  EXPECT_TRUE(afc->tree().is_dir("after"));
}

TEST(AfcDirListing, NamesEndInNulAndTheDotsAreLeftOut) {
  using Names = std::vector<std::string>;
  auto parse = [](std::string_view text) { return parse_dir_listing(platform::as_bytes(text)); };
  struct Case {
    // A string_view with its length, because the payloads hold NUL bytes at which a C string would
    // end.
    std::string_view payload;
    Names names;
  };
  using namespace std::string_view_literals;
  // The sv suffix leaves out the literal's own terminator, so each NUL in a payload is one written
  // here, and "b" in the fourth row really has none.
  const Case cases[] = {
      {""sv, {}},
      {".\0..\0"sv, {}},
      {".\0..\0Info.plist\0App\0"sv, {"Info.plist", "App"}},
      {"a\0\0b"sv, {"a", "b"}},             // an empty name skipped, an unterminated last one kept
      {"...\0.x\0"sv, {"...", ".x"}},       // only "." and ".." are the folder's own entries
      {"caf\xe9\0"sv, {"caf\xe9"}},         // bytes kept as they came
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.payload));
    EXPECT_EQ(parse(tc.payload), tc.names);
  }
}

}  // namespace
