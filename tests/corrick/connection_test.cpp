// Framing, device-error replies and raw transfers of DeviceConnection over a real Unix
// socket pair: the test plays the device on the far end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "corrick/connection.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/runtime.hpp"
#include "platform/bytes.hpp"
#include "platform/log/log.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/support/device_error.hpp"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using corrick::CorrickError;
using corrick::DeviceConnection;
using Kind = CorrickError::Kind;
using platform::async::Task;
using platform::log::Level;
namespace plist = platform::plist;
namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using platform::Bytes;

Bytes frame(const Bytes& body) {
  auto n = static_cast<std::uint32_t>(body.size());
  Bytes out(4 + body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

Bytes xml_frame(const plist::Value& v) {
  std::string xml = plist::to_xml(v);
  return frame(Bytes(xml.begin(), xml.end()));
}

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() : peer_(rt_.io()) {
    Local::socket near(rt_.io());
    asio::local::connect_pair(near, peer_);
    conn_.emplace(std::make_unique<corrick::UnixDeviceSocket>(std::move(near)), "Corvane");
  }

  template <class T>
  T run(Task<T> task) {
    return fakes::run_with_deadline(rt_, std::move(task));
  }

  // The device's side, under the same deadline: sends bytes, optionally closing its end
  // afterwards; reads exactly n bytes.
  void peer_sends(const Bytes& bytes, bool then_close = false) {
    run([](Local::socket& s, const Bytes& b) -> Task<void> {
      co_await asio::async_write(s, asio::buffer(b), asio::use_awaitable);
    }(peer_, bytes));
    if (then_close) peer_.close();
  }
  Bytes peer_reads(std::size_t n) {
    return run([](Local::socket& s, std::size_t n) -> Task<Bytes> {
      Bytes b(n);
      co_await asio::async_read(s, asio::buffer(b), asio::use_awaitable);
      co_return b;
    }(peer_, n));
  }
  // One frame's body, as the device receives it.
  Bytes peer_reads_frame() {
    Bytes header = peer_reads(4);
    return peer_reads(platform::load_be<std::uint32_t>(header));
  }

  // Runs `op` and returns the CorrickError it throws (failing when it throws nothing).
  CorrickError error_of(Task<void> op) {
    return corrick_test::error_of([&] { run(std::move(op)); });
  }
  CorrickError read_error() { return error_of(read_plist_discarding()); }
  Task<void> read_plist_discarding() { co_await conn_->read_plist(); }

  platform::async::Runtime rt_{2};
  Local::socket peer_;
  std::optional<DeviceConnection> conn_;
};

TEST_F(ConnectionTest, SendPlistWritesBigEndianLengthAndXmlBody) {
  plist::Dictionary msg{{"Label", "Corvane"}, {"Request", "QueryType"}};
  run(conn_->send_plist(plist::Value(msg)));
  Bytes body = peer_reads_frame();
  std::string text(body.begin(), body.end());
  EXPECT_EQ(text.rfind("<?xml", 0), 0u);
  EXPECT_EQ(plist::parse(body), plist::Value(msg));
}

TEST_F(ConnectionTest, MessageThatIsNotUtf8IsRefusedBeforeWriting) {
  CorrickError e = error_of(conn_->send_plist(plist::Value(plist::Dictionary{{"Name", std::string("bad \xff")}})));
  EXPECT_EQ(e.kind(), Kind::Utf8);
  EXPECT_EQ(e.display(), "can't convert bytes to utf8");
  EXPECT_TRUE(conn_->has_socket());
  plist::Dictionary next{{"Request", "GetValue"}};
  run(conn_->send_plist(plist::Value(next)));
  EXPECT_EQ(plist::parse(peer_reads_frame()), plist::Value(next));  // the refused message left nothing behind
}

TEST_F(ConnectionTest, ReadsXmlAndBinaryRepliesBackToBack) {
  plist::Dictionary reply{{"Type", "com.apple.mobile.lockdown"}, {"Count", std::int64_t{-7}}};
  Bytes both = xml_frame(plist::Value(reply));
  Bytes bin = frame(plist::to_binary(plist::Value(reply)));
  both.insert(both.end(), bin.begin(), bin.end());
  peer_sends(both);
  EXPECT_EQ(run(conn_->read_plist()), reply);
  EXPECT_EQ(run(conn_->read_plist()), reply);
}

// A reply that was read whole but is not a dictionary leaves the stream in step: the
// zero-length frame consumes nothing beyond its header.
TEST_F(ConnectionTest, ZeroLengthAndNonDictionaryBodiesFailAsPlist) {
  plist::Dictionary ok{{"Status", "Complete"}};
  Bytes bytes = frame({});
  Bytes array = xml_frame(plist::Value(plist::Array{"a", "b"}));
  Bytes after = xml_frame(plist::Value(ok));
  bytes.insert(bytes.end(), array.begin(), array.end());
  bytes.insert(bytes.end(), after.begin(), after.end());
  peer_sends(bytes);
  EXPECT_EQ(read_error().kind(), Kind::Plist);
  CorrickError e = read_error();
  EXPECT_EQ(e.kind(), Kind::Plist);
  EXPECT_STREQ(e.what(), "io on plist");
  EXPECT_EQ(run(conn_->read_plist()), ok);
}

TEST_F(ConnectionTest, ErrorRepliesBecomeDeviceErrors) {
  struct Case {
    plist::Dictionary reply;
    Kind kind;
    std::string display;
  };
  const Case cases[] = {
      {{{"Error", "SessionInactive"}}, Kind::SessionInactive, "no SSL session is active"},
      {{{"Error", std::int64_t{-5}}, {"ErrorString", "DeviceLocked"}}, Kind::DeviceLocked, "device locked"},
      {{{"Error", std::int64_t{-5}}}, Kind::UnknownErrorType, "unknown error `-5` returned from device"},
      {{{"Error", std::uint64_t{18446744073709551615u}}}, Kind::UnknownErrorType,
       "unknown error `18446744073709551615` returned from device"},
      {{{"Error", "Foo"}, {"ErrorDescription", "Bar"}}, Kind::UnknownErrorType,
       "unknown error `Foo (Bar)` returned from device"},
      {{{"Error", "Foo"}}, Kind::UnknownErrorType, "unknown error `Foo` returned from device"},
      {{{"Error", "Foo"}, {"ErrorDescription", std::int64_t{3}}}, Kind::UnknownErrorType,
       "unknown error `Foo` returned from device"},
  };
  for (const auto& c : cases) {
    peer_sends(xml_frame(plist::Value(c.reply)));
    CorrickError e = read_error();
    EXPECT_EQ(e.kind(), c.kind) << c.display;
    EXPECT_EQ(e.display(), c.display);
    EXPECT_TRUE(conn_->has_socket()) << "a device error leaves the connection usable";
  }
}

TEST_F(ConnectionTest, ErrorThatIsNeitherStringNorIntegerIsLoggedAndRefused) {
  platform::log::CaptureSink sink;
  peer_sends(xml_frame(plist::Value(plist::Dictionary{{"Error", true}})));
  CorrickError e = read_error();
  EXPECT_EQ(e.kind(), Kind::UnexpectedResponse);
  EXPECT_EQ(e.display(), "unexpected response from device: error value is not a string or integer");
  EXPECT_TRUE(sink.contains("corrick", Level::Error, "Error is not a string or integer from read_plist: Boolean("));
}

TEST_F(ConnectionTest, DebugLinesShowDataOnlyAsItsLength) {
  platform::log::CaptureSink sink;
  const std::string secret = "-----BEGIN RSA PRIVATE KEY-----\nMIIEsecretsecret\n-----END RSA PRIVATE KEY-----\n";
  plist::Dictionary msg{{"HostPrivateKey", plist::Bytes(secret.begin(), secret.end())}};
  run(conn_->send_plist(plist::Value(msg)));
  peer_sends(xml_frame(plist::Value(msg)));
  EXPECT_EQ(run(conn_->read_plist()), msg);
  const std::string length = "<" + std::to_string(secret.size()) + " bytes>";
  EXPECT_TRUE(sink.contains("corrick", Level::Debug, "Sending plist: "));
  EXPECT_TRUE(sink.contains("corrick", Level::Debug, "Received plist: "));
  int with_length = 0;
  for (const auto& r : sink.records()) {
    EXPECT_THAT(r.text, Not(HasSubstr("secret")));
    if (r.text.find(length) != std::string::npos) ++with_length;
  }
  EXPECT_EQ(with_length, 2);
}

TEST_F(ConnectionTest, PeerClosingMidBodyFailsAsSocketAndDropsTheStream) {
  Bytes partial = xml_frame(plist::Value(plist::Dictionary{{"Key", "value"}}));
  partial.resize(partial.size() / 2);
  peer_sends(partial, true);
  CorrickError e = read_error();
  EXPECT_EQ(e.kind(), Kind::Socket);
  ASSERT_NE(e.io_error(), nullptr);
  EXPECT_EQ(*e.io_error(), boost::asio::error::eof);
  EXPECT_EQ(e.full_text(), "device socket io failed: " + e.io_error()->message());
  EXPECT_FALSE(conn_->has_socket());
  EXPECT_EQ(read_error().kind(), Kind::NoEstablishedConnection);
}

TEST_F(ConnectionTest, LengthAboveTheCapIsRefusedBeforeReadingAndDropsTheStream) {
  const std::uint32_t len = corrick::max_plist_length + 1;
  Bytes header;
  platform::append_be(header, len);
  peer_sends(header);
  CorrickError e = read_error();
  EXPECT_EQ(e.kind(), Kind::UnexpectedResponse);
  EXPECT_THAT(e.display(), HasSubstr(std::to_string(len)));
  EXPECT_FALSE(conn_->has_socket());
  EXPECT_EQ(error_of(conn_->send_raw(Bytes{1})).kind(), Kind::NoEstablishedConnection);
}

TEST_F(ConnectionTest, LengthAtTheCapIsAccepted) {
  const std::uint32_t len = corrick::max_plist_length;
  Bytes header;
  platform::append_be(header, len);
  peer_sends(header, true);
  EXPECT_EQ(read_error().kind(), Kind::Socket);  // it waited for the body, which never came
}

TEST_F(ConnectionTest, SendRawCutsPiecesOf64KiBAndFlushes) {
  struct Case {
    std::size_t size;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {0, {}},
      {65536, {"Writing 0/0"}},
      {65537, {"Writing 0/1", "Writing 1/1"}},
      {3 * 65536, {"Writing 0/2", "Writing 1/2", "Writing 2/2"}},
  };
  for (const auto& c : cases) {
    platform::log::CaptureSink sink;
    Bytes data(c.size);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    // The peer drains concurrently: a socket buffer holds less than 192 KiB.
    auto reader = std::async(std::launch::async, [&] { return peer_reads(c.size); });
    run(conn_->send_raw(data));
    EXPECT_EQ(reader.get(), data);
    std::vector<std::string> lines;
    for (const auto& r : sink.records()) {
      if (r.target == "corrick" && r.level == Level::Trace) lines.push_back(r.text);
    }
    EXPECT_EQ(lines, c.lines) << c.size;
  }
}

TEST_F(ConnectionTest, ReadRawReturnsExactlyTheCountAcrossPieces) {
  Bytes first{1, 2, 3}, second{4, 5, 6, 7};
  peer_sends(first);
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    peer_sends(second);
  });
  EXPECT_EQ(run(conn_->read_raw(5)), (Bytes{1, 2, 3, 4, 5}));
  later.get();
  EXPECT_EQ(run(conn_->read_raw(2)), (Bytes{6, 7}));
  EXPECT_TRUE(run(conn_->read_raw(0)).empty());
  peer_sends({9}, true);
  EXPECT_EQ(error_of([](DeviceConnection& c) -> Task<void> { co_await c.read_raw(2); }(*conn_)).kind(), Kind::Socket);
}

TEST(ConnectionWithoutSocket, EveryOperationFailsWithNoEstablishedConnection) {
  platform::async::Runtime rt{1};
  DeviceConnection conn(nullptr, "Corvane");
  auto kind_of = [&](Task<void> op) {
    try {
      fakes::run_with_deadline(rt, std::move(op));
    } catch (const CorrickError& e) {
      return e.kind();
    }
    return Kind::Timeout;
  };
  auto read = [](DeviceConnection& c) -> Task<void> { co_await c.read_plist(); };
  auto read_raw = [](DeviceConnection& c) -> Task<void> { co_await c.read_raw(4); };
  EXPECT_EQ(kind_of(conn.send_plist(plist::Value(plist::Dictionary{{"Request", "GetValue"}}))),
            Kind::NoEstablishedConnection);
  EXPECT_EQ(kind_of(read(conn)), Kind::NoEstablishedConnection);
  EXPECT_EQ(kind_of(conn.send_raw(Bytes{1, 2})), Kind::NoEstablishedConnection);
  EXPECT_EQ(kind_of(read_raw(conn)), Kind::NoEstablishedConnection);
  EXPECT_EQ(CorrickError(Kind::NoEstablishedConnection).display(), "no established connection");
  EXPECT_EQ(conn.label, "Corvane");
  EXPECT_FALSE(conn.udid);
}

}  // namespace
