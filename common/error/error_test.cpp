#include "common/error/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using common::Error;

TEST(ErrorReport, RendersChainsInEachForm) {
  struct Case {
    Error error;
    std::string report;
  } cases[] = {
      {Error("setup failed"), "Error: setup failed\n"},
      {Error("inner").context("outer"), "Error: outer\n\nCaused by:\n    inner\n"},
      {Error("invalid digit found in string").context("--http-port: invalid u16 \"x\"").context("parse proxy args"),
       "Error: parse proxy args\n\nCaused by:\n"
       "    0: --http-port: invalid u16 \"x\"\n"
       "    1: invalid digit found in string\n"},
      {Error("line one\nline two").context("outer"), "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
      {Error("c").context("b\nb2").context("a"), "Error: a\n\nCaused by:\n    0: b\n       b2\n    1: c\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::report(c.error), c.report);
}

TEST(ErrorReport, TwelveCausesKeepTheirIndexFieldWidth) {
  Error e("c11");
  for (int i = 10; i >= 0; --i) e = std::move(e).context("c" + std::to_string(i));
  e = std::move(e).context("top");
  auto text = common::report(e);
  EXPECT_NE(text.find("\n   10: c10\n   11: c11\n"), std::string::npos) << text;
}

TEST(ErrorChainText, OneLineWithEachCauseAfterAColon) {
  EXPECT_EQ(common::chain_text(common::Error("alone")), "alone");
  EXPECT_EQ(common::chain_text(common::Error("root").context("middle").context("top")), "top: middle: root");
}

TEST(OsErrorKind, NamesTheKindsProgramsReportAndFallsBackForTheRest) {
  const std::pair<int, std::string_view> cases[] = {
      {ENOENT, "NotFound"},         {EACCES, "PermissionDenied"},         {EPERM, "PermissionDenied"},
      {EADDRINUSE, "AddrInUse"},    {EROFS, "ReadOnlyFilesystem"},        {ENOSPC, "StorageFull"},
      {EAGAIN, "WouldBlock"},       {ENAMETOOLONG, "InvalidFilename"},    {EPROTO, "Uncategorized"},
      {EMFILE, "TooManyOpenFiles"}, {ENFILE, "TooManyOpenFilesInSystem"}, {ENOBUFS, "NoBufferSpace"},
  };
  for (const auto& [errnum, name] : cases) EXPECT_EQ(common::os_error_kind(errnum), name) << errnum;
}

TEST(OsError, KeepsItsErrnoThroughEveryContext) {
  auto e = common::os_error(ENOENT).context("opening x").context("loading");
  EXPECT_EQ(e.raw_os_error(), ENOENT);
  EXPECT_EQ(common::chain_text(e), "loading: opening x: No such file or directory (os error 2)");
  EXPECT_EQ(Error("own").context("outer").raw_os_error(), std::nullopt);
}
