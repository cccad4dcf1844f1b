// Connection strings, paths and the chroot.
#include "zk/connection_string.h"

#include <gtest/gtest.h>

namespace krul::zk {
namespace {

TEST(ConnectionStringTest, ParsesServersAndChroot) {
  struct Case {
    std::string text;
    std::vector<ServerAddress> servers;
    std::string chroot;
  };
  // A server without a port gets 2181, and the brackets around an IPv6 host are stripped. The
  // chroot follows the last server but belongs to the whole list. A lone "/" counts as no chroot,
  // so "h:1/" gives an empty string.
  const std::vector<Case> cases = {
      {"127.0.0.1:2181", {{"127.0.0.1", 2181}}, ""},
      {"a:1,b:2,c:65535", {{"a", 1}, {"b", 2}, {"c", 65535}}, ""},
      {"zk1", {{"zk1", 2181}}, ""},
      {"[::1]:2182,[fe80::1]", {{"::1", 2182}, {"fe80::1", 2181}}, ""},
      {"h:1/app", {{"h", 1}}, "/app"},
      {"h:1,g:2/app/sub", {{"h", 1}, {"g", 2}}, "/app/sub"},
      {"h:1/", {{"h", 1}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ConnectionString::parse(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->servers, c.servers);
    EXPECT_EQ(parsed->chroot, c.chroot);
  }
}

TEST(ConnectionStringTest, RefusesMalformedStrings) {
  // Ports run from 1 to 65535, so 0 and 65536 sit just outside. An empty entry anywhere in the
  // list spoils the whole string, and a chroot must itself be a valid path with no trailing slash.
  for (const std::string text :
       {"", ",", "h:1,", ",h:1", "h:", ":1", "h:0", "h:65536", "h:1x", "h:-1", "a:b:1", "[::1",
        "[::1]x", "[::1]:", "[]:1", "h:1/app/", "h:1//app", "h:1/app/..", "/app"}) {
    SCOPED_TRACE(text);
    const auto parsed = ConnectionString::parse(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), Error::BadArguments);
  }
}

TEST(ConnectionStringTest, ValidatesPaths) {
  // Only whole components "." and ".." are refused, so "/a.b/..c" passes.
  for (const std::string_view path :
       {"/", "/a", "/a/b", "/node-10", "/a.b/..c", "/x y", "/\xc3\xa9t\xc3\xa9", "/a:b"}) {
    EXPECT_TRUE(is_valid_path(path)) << path;
  }
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length: "/a\0b"sv has four characters, while a plain literal
  // would stop at the NUL and be checked as the valid "/a". The last four are a cut-off UTF-8
  // sequence, an overlong one, a surrogate, and a well-formed four-byte character, which is
  // refused too.
  for (const std::string_view path :
       {""sv, "a"sv, "a/b"sv, "/a/"sv, "//"sv, "/a//b"sv, "/."sv, "/a/.."sv, "/a\x01"sv, "/a\0b"sv,
        "/\x7f"sv, "/\xc3"sv, "/\xc0\xaf"sv, "/\xed\xa0\x80"sv, "/\xf0\x9f\x98\x80"sv}) {
    EXPECT_FALSE(is_valid_path(path)) << path;
  }
}

TEST(ConnectionStringTest, ChrootIsAddedToRequestsAndTakenOffReportedPaths) {
  const auto rooted = ConnectionString::parse("h:1/app");
  ASSERT_TRUE(rooted);
  // The root maps to the chroot itself; plain joining would give "/app/", which is not a valid
  // path.
  EXPECT_EQ(rooted->server_path("/"), "/app");
  EXPECT_EQ(rooted->server_path("/x/y"), "/app/x/y");
  EXPECT_EQ(rooted->client_path("/app"), "/");
  EXPECT_EQ(rooted->client_path("/app/x/y"), "/x/y");
  // Sharing the leading characters is not enough: the chroot must be followed by "/" or the end of
  // the path.
  EXPECT_EQ(rooted->client_path("/apple"), std::nullopt);
  EXPECT_EQ(rooted->client_path("/other"), std::nullopt);

  const auto plain = ConnectionString::parse("h:1");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->server_path("/x"), "/x");
  EXPECT_EQ(plain->client_path("/x"), "/x");
}

}  // namespace
}  // namespace krul::zk
