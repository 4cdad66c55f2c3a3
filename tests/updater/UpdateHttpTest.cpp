// HTTPS transfers: verified certificates, bounded answers, redirections kept on one host.
#include <gtest/gtest.h>

#include "UpdateHttp.h"
#include "UpdatePackage.h"
#include "UpdaterTestSupport.h"

using namespace updatertest;

namespace {

// The first fetch has to succeed, so the refusals after it can't be put down to a dead server or a
// missing file. The last two reuse the same options, leaving only the server or the scheme
// changed.
TEST(UpdateHttpTest, ServerCertificateAndHostAreVerified) {
  testsupport::TempDir temp;
  TUpdateServer server(temp.path());
  server.SetFile("updaterMd5.php", "abc");
  TUpdateHttpOptions trusted;
  trusted.CAFile = server.CAFile();
  EXPECT_EQ(TUpdateHttpClient(trusted).GetText(server.Url("updaterMd5.php")), "abc");

  // The system's store does not know the test CA.
  EXPECT_THROW(TUpdateHttpClient(TUpdateHttpOptions{}).GetText(server.Url("updaterMd5.php")), EUpdateHttpError);
  // A name the certificate does not carry.
  testsupport::TempDir otherTemp;
  TUpdateServer other(otherTemp.path(), true);
  other.SetFile("updaterMd5.php", "abc");
  EXPECT_THROW(TUpdateHttpClient(trusted).GetText(other.Url("updaterMd5.php")), EUpdateHttpError);
  // Plain http is not spoken at all.
  EXPECT_THROW(TUpdateHttpClient(trusted).GetText("http://127.0.0.1:" + std::to_string(server.Port()) + "/x"),
               EUpdateHttpError);
}

TEST(UpdateHttpTest, RedirectionsStayOnTheSameServer) {
  testsupport::TempDir temp;
  TUpdateServer server(temp.path());
  TUpdateHttpOptions options;
  options.CAFile = server.CAFile();
  TUpdateHttpClient client(options);
  server.SetFile("real.zip", "content");
  server.Redirect("moved.zip", server.Url("real.zip"));
  // Same port and same file, with the host written as localhost, so a check on the port alone
  // would let this one through.
  server.Redirect("away.zip", "https://localhost:" + std::to_string(server.Port()) + "/real.zip");
  // The target is the entry itself, so without a limit on hops GetText would never return.
  server.Redirect("loop.zip", server.Url("loop.zip"));
  EXPECT_EQ(client.GetText(server.Url("moved.zip")), "content");
  try {
    client.GetText(server.Url("away.zip"));
    FAIL() << "redirection to another host followed";
  } catch (const EUpdateHttpError& e) {
    // Other failures, a refused certificate among them, throw the same type. The message text is
    // what ties this one to the host rule.
    EXPECT_NE(std::string(e.what()).find("autre serveur"), std::string::npos) << e.what();
  }
  EXPECT_THROW(client.GetText(server.Url("loop.zip")), EUpdateHttpError);
}

TEST(UpdateHttpTest, DownloadReportsProgressAndRemovesAFailedFile) {
  testsupport::TempDir temp;
  TUpdateServer server(temp.path());
  TUpdateHttpOptions options;
  options.CAFile = server.CAFile();
  TUpdateHttpClient client(options);
  const std::string body(300000, 'z');
  server.SetFile("package64.zip", body);
  // Each call overwrites last, so the final check holds only if Received is a running total; sizes
  // of single pieces would end below 300000 as soon as the body came in more than one.
  int64_t expected = 0, last = 0;
  client.Download(server.Url("package64.zip"), (temp / "p.zip").string(), [&](int64_t Total) { expected = Total; },
                  [&](int64_t Received) { last = Received; });
  EXPECT_EQ(testsupport::ReadFile(temp / "p.zip"), body);
  EXPECT_EQ(expected, static_cast<int64_t>(body.size()));
  EXPECT_EQ(last, static_cast<int64_t>(body.size()));

  // After a failed transfer the target path must not exist, so a caller can't take a leftover for
  // a package.
  EXPECT_THROW(client.Download(server.Url("absent.zip"), (temp / "q.zip").string()), EUpdateHttpError);
  EXPECT_FALSE(std::filesystem::exists(temp / "q.zip"));
  // A text answer longer than allowed is refused.
  EXPECT_THROW(client.GetText(server.Url("package64.zip"), 1024), EUpdateHttpError);
}

// The .db rule looks at the end of the whole name and minds case: "sub/x.db" is kept out, while
// "x.DB", "x.db.bak" and "folder.db/file" are not. A ".." part is refused even where the path
// would resolve inside the folder, as "a/../b" does.
TEST(UpdatePackageTest, NamesAndTheDbRule) {
  const struct {
    const char* Name;
    bool Refused;
    bool KeptOut;
  } cases[] = {
      {"ulvoSvc", false, false},        {"a/b/c.txt", false, false}, {"data.db", false, true},
      {"sub/x.db", false, true},        {"x.DB", false, false},      {"x.db.bak", false, false},
      {"folder.db/file", false, false}, {"..", true, false},         {"a/../b", true, false},
      {"/etc/passwd", true, false},     {"C:/x", true, false},       {"a\\b", true, false},
      {"", true, false},                {"./", true, false},
  };
  // Both functions run on every row, so IsKeptOutOfPackage must also cope with names that
  // CheckEntryName refuses, the empty one included, and answer false for them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Refused)
      EXPECT_THROW(CheckEntryName(c.Name), EUpdatePackageError);
    else
      EXPECT_NO_THROW(CheckEntryName(c.Name));
    EXPECT_EQ(IsKeptOutOfPackage(c.Name), c.KeptOut);
  }
}

}  // namespace
