// Unit tests of the multipart/form-data parser, grouped by the kind of fault they
// catch. Every body is parsed from a heap buffer of exactly its size and the
// records from an array of exactly maxrecs entries, so AddressSanitizer catches
// any access outside them.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "formsplit_ref.h"
#include "tools/formsplitm.h"

using namespace std::string_literals;

namespace {

// Two parts with boundary XyZ. The second has a file name, a Content-Type with three spaces after
// the colon, and data holding its own CRLF.
const std::string kWorked =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "value one\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
    "Content-Type:   text/plain\r\n"
    "\r\n"
    "line1\r\nline2\r\n"
    "--XyZ--\r\n";

// One part with the given header lines and data, between boundaries --XyZ.
std::string Part(const std::string &headers, const std::string &data) {
  // Ends with the boundary text but no line end, so the caller adds "\r\n" before the next part,
  // or Body adds the closing "--\r\n".
  return headers + "\r\n" + data + "\r\n--XyZ";
}
// Adds the opening boundary line and turns the last part's boundary into the closing one.
std::string Body(const std::string &parts) { return "--XyZ\r\n" + parts + "--\r\n"; }
// One part named "f" with the given data, so only the data varies between cases.
std::string Named(const std::string &data) {
  return Part("Content-Disposition: form-data; name=\"f\"\r\n", data);
}

class FormSplit : public ::testing::Test {
 protected:
  // Parses body in place; buf() shows the body afterwards, recs_ the records.
  int Parse(const std::string &body, int maxrecs = 4) {
    // The buffer has exactly len_ bytes; an empty body still gets one byte so buf_.get() is a real
    // pointer while the parser is told 0.
    len_ = body.size();
    buf_.reset(new char[len_ ? len_ : 1]);
    std::memcpy(buf_.get(), body.data(), len_);
    // A count of 0 or below gives no records, and then nullptr is passed along with that count.
    recs_.assign(maxrecs > 0 ? maxrecs : 0, CGIPARSEREC{});
    // The records are poisoned after the copy, so Poisoned() tells a record the parser never
    // touched from one it zero-filled (Zero()).
    Poison();
    return formSplitMultiVars(buf_.get(), static_cast<int>(len_),
                              recs_.empty() ? nullptr : recs_.data(), maxrecs);
  }
  // Parses a body of one part with `headers` and the data "d"; true when the
  // parser found that one part.
  bool ParseOnePart(const std::string &headers) { return Parse(Body(Part(headers, "d"))) == 1; }
  // Parses one part whose disposition has the parameters `params` and checks
  // the name and the file name found (nullptr: none).
  void ExpectNames(const std::string &params, const char *name, const char *filename) {
    ASSERT_TRUE(ParseOnePart("Content-Disposition: form-data; " + params + "\r\n")) << params;
    EXPECT_STREQ(recs_[0].Name, name);
    EXPECT_STREQ(recs_[0].Filename, filename);
  }
  // Fills the records with a pattern that no parser writes.
  void Poison() { std::memset(recs_.data(), 0xA5, recs_.size() * sizeof(CGIPARSEREC)); }
  bool Poisoned(int r) const {
    const auto *p = reinterpret_cast<const unsigned char *>(&recs_[r]);
    for (size_t k = 0; k < sizeof(CGIPARSEREC); ++k)
      if (p[k] != 0xA5) return false;
    return true;
  }
  bool Zero(int r) const {
    const CGIPARSEREC &x = recs_[r];
    return !x.Name && !x.Filename && !x.Type && !x.Data && x.DataSize == 0;
  }
  std::string buf() const { return std::string(buf_.get(), len_); }
  // Pointers become offsets into the buffer so they can be compared with positions in the source
  // string; null gives -1.
  long Off(const char *p) const { return p ? p - buf_.get() : -1; }

  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
  std::vector<CGIPARSEREC> recs_;
};

// --- The worked example -------------------------------------------------------

TEST_F(FormSplit, SplitsTwoPartBody) {
  // Records 2 and 3 must come back zero because the parser clears all maxrecs records before
  // parsing. Sizes: "value one" is 9, and "line1\r\nline2" is 5+2+5 = 12.
  ASSERT_EQ(Parse(kWorked, 4), 2);
  EXPECT_STREQ(recs_[0].Name, "title");
  EXPECT_EQ(recs_[0].Filename, nullptr);
  EXPECT_EQ(recs_[0].Type, nullptr);
  EXPECT_STREQ(recs_[0].Data, "value one");
  EXPECT_EQ(recs_[0].DataSize, 9);
  EXPECT_STREQ(recs_[1].Name, "upload");
  EXPECT_STREQ(recs_[1].Filename, "a.txt");
  EXPECT_STREQ(recs_[1].Type, "text/plain");
  EXPECT_STREQ(recs_[1].Data, "line1\r\nline2");
  EXPECT_EQ(recs_[1].DataSize, 12);
  EXPECT_TRUE(Zero(2));
  EXPECT_TRUE(Zero(3));
}

TEST_F(FormSplit, WritesOnlyTheListedZeroBytesAndPointsIntoTheBody) {
  ASSERT_EQ(Parse(kWorked, 4), 2);
  // The zeros replace the carriage return ending the first boundary line, each '=' and closing
  // quote of a parameter, the carriage return ending Content-Type, and the CR before each data's
  // boundary. Opening quotes and the second boundary line stay as they were.
  const std::string want =
      "--XyZ\0\n"
      "Content-Disposition: form-data; name\0\"title\0\r\n"
      "\r\n"
      "value one\0\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name\0\"upload\0; filename\0\"a.txt\0\r\n"
      "Content-Type:   text/plain\0\n"
      "\r\n"
      "line1\r\nline2\0\n"
      "--XyZ--\r\n"s;
  EXPECT_EQ(buf(), want);
  EXPECT_EQ(Off(recs_[0].Name), static_cast<long>(kWorked.find("title")));
  EXPECT_EQ(Off(recs_[0].Data), static_cast<long>(kWorked.find("value one")));
  EXPECT_EQ(Off(recs_[1].Filename), static_cast<long>(kWorked.find("a.txt")));
  EXPECT_EQ(Off(recs_[1].Type), static_cast<long>(kWorked.find("text/plain")));
  EXPECT_EQ(Off(recs_[1].Data), static_cast<long>(kWorked.find("line1")));
}

// With maxrecs 1 the parser returns straight after the first record. The search starts at 1 to
// skip the opening line and find the second boundary line; from there on the buffer must be
// unchanged.
TEST_F(FormSplit, StopsAtMaxrecsLeavingTheRestUntouched) {
  ASSERT_EQ(Parse(kWorked, 1), 1);
  EXPECT_STREQ(recs_[0].Name, "title");
  EXPECT_EQ(recs_[0].DataSize, 9);
  const size_t second = kWorked.find("--XyZ\r\nContent", 1);
  EXPECT_EQ(buf().substr(second), kWorked.substr(second));
}

// --- Arguments and the boundary line -----------------------------------------

TEST_F(FormSplit, RejectsTinyBodiesAndBadCountsWithoutWritingRecords) {
  // Bodies under 2 bytes are rejected before the records are cleared, so they stay poisoned.
  for (const std::string &body : {""s, "-"s}) {
    EXPECT_EQ(Parse(body), -1) << body;
    for (int r = 0; r < 4; ++r) EXPECT_TRUE(Poisoned(r));
  }
  // A successful parse first gives a valid buffer and length, so each call below differs from a
  // good one by a single argument.
  ASSERT_EQ(Parse(kWorked, 2), 2);
  Poison();
  // Zero or negative lengths, counts below 1 and a null body are all rejected before any record is
  // written.
  EXPECT_EQ(formSplitMultiVars(buf_.get(), 0, recs_.data(), 2), -1);
  EXPECT_EQ(formSplitMultiVars(buf_.get(), -5, recs_.data(), 2), -1);
  EXPECT_EQ(formSplitMultiVars(buf_.get(), static_cast<int>(len_), recs_.data(), 0), -1);
  EXPECT_EQ(formSplitMultiVars(buf_.get(), static_cast<int>(len_), recs_.data(), -1), -1);
  EXPECT_EQ(formSplitMultiVars(nullptr, 10, recs_.data(), 2), -1);
  EXPECT_TRUE(Poisoned(0));
  EXPECT_TRUE(Poisoned(1));
  EXPECT_EQ(formSplitMultiVars(buf_.get(), static_cast<int>(len_), nullptr, 2), -1);
}

TEST_F(FormSplit, ZeroFillsAllRecordsBeforeRejecting) {
  // The leading "xx" fails the check for two hyphens, which comes after the clearing, so all 3
  // records end up zero.
  EXPECT_EQ(Parse("xx--XyZ\r\n", 3), -1);
  for (int r = 0; r < 3; ++r) EXPECT_TRUE(Zero(r));
}

TEST_F(FormSplit, RejectsMalformedBoundaryLines) {
  // The boundary line must start at byte 0 with two hyphens, end in CRLF, and be longer than the
  // two hyphens alone.
  EXPECT_EQ(Parse("-X--XyZ\r\n" + Named("d") + "--\r\n"), -1);    // one hyphen
  EXPECT_EQ(Parse("\r\n--XyZ\r\n" + Named("d") + "--\r\n"), -1);  // preamble
  EXPECT_EQ(Parse("--XyZ"), -1);                                  // no line end
  EXPECT_EQ(Parse("--XyZ\n" + Named("d") + "--\r\n"), -1);        // bare LF
  EXPECT_EQ(Parse("--\r\n\r\n--\r\n--\r\n"), -1);                 // two characters
  EXPECT_EQ(Parse("--\r\n"), -1);
  // A boundary line of only "--" is rejected before its line end is replaced, so the buffer is
  // unchanged.
  EXPECT_EQ(buf(), "--\r\n");
}

// Three characters is the shortest boundary line accepted.
TEST_F(FormSplit, AcceptsThreeCharacterBoundary) {
  ASSERT_EQ(Parse("--X\r\nContent-Disposition: name=\"a\"\r\n\r\nd\r\n--X--\r\n"), 1);
  EXPECT_STREQ(recs_[0].Data, "d");
}

TEST_F(FormSplit, BoundaryLineWithZeroByteStaysInsideTheBody) {
  // The boundary string ends at the zero byte, but the line is longer: the data
  // search matches "--a" near the end, and skipping the whole line would overrun.
  EXPECT_EQ(Parse("--a\0bcdef\r\nContent-Disposition: name=\"n\"\r\n\r\nx\r\n--a"s), -1);
  // With maxrecs 1 the parser returns right after the first record, before it steps past the
  // 9-byte boundary line, the step that takes it past the body's end.
  EXPECT_EQ(Parse("--a\0bcdef\r\nContent-Disposition: name=\"n\"\r\n\r\nx\r\n--a"s, 1), 1);
}

// --- Headers ------------------------------------------------------------------

TEST_F(FormSplit, SkipsLowerCaseAndUnknownHeaders) {
  // The header names are matched case-sensitively, so a lower-case disposition gives no name and
  // the part is rejected.
  EXPECT_EQ(Parse(Body(Part("content-disposition: form-data; name=\"a\"\r\n", "d"))), -1);
  // "Content-Disp" is shorter than the 20-byte prefix, and X-Other is unknown, so both lines are
  // skipped whole, even with a name parameter inside.
  ASSERT_TRUE(
      ParseOnePart("X-Other: name=\"b\"\r\nContent-Disp\r\n"
                   "Content-Disposition: form-data; name=\"a\"\r\n"));
  EXPECT_STREQ(recs_[0].Name, "a");
  EXPECT_NE(buf().find("X-Other: name=\"b\"\r\n"), std::string::npos);  // left as it was
}

TEST_F(FormSplit, RequiresANamePerPart) {
  // The first body has no disposition at all. In the second, the first part is complete but the
  // next one carries only a filename, and the flag for a found name starts over with each part.
  EXPECT_EQ(Parse(Body(Part("Content-Type: text/plain\r\n", "d"))), -1);
  EXPECT_EQ(Parse(Body(Named("d") + "\r\n" + Part("Content-Disposition: filename=\"f\"\r\n", "e"))),
            -1);
  EXPECT_STREQ(recs_[0].Name, "f");  // the first part was completed before the failure
  EXPECT_STREQ(recs_[1].Filename, "f");
}

TEST_F(FormSplit, ContentTypeSkipsSpacesButNotTabs) {
  // Only spaces after the colon are skipped, so the tab and the trailing space stay in the value.
  // An empty value points at the zero that replaced the line's carriage return.
  ASSERT_EQ(Parse(Body(Part("Content-Type:\ttext/x \r\nContent-Disposition: name=\"a\"\r\n", "d") +
                       "\r\n" + Part("Content-Type:\r\nContent-Disposition: name=\"b\"\r\n", "e"))),
            2);
  EXPECT_STREQ(recs_[0].Type, "\ttext/x ");
  ASSERT_NE(recs_[1].Type, nullptr);
  EXPECT_STREQ(recs_[1].Type, "");
  EXPECT_EQ(*(recs_[1].Type + 1), '\n');  // the zero replaced the line's carriage return
}

TEST_F(FormSplit, LaterHeadersOverwriteEarlierOnes) {
  // Each header line writes into the current record, so later lines win. The Filename from the
  // first disposition survives because the second has none.
  ASSERT_EQ(
      Parse(Body(Part("Content-Type: a/b\r\nContent-Disposition: name=\"x\"; filename=\"1\"\r\n"
                      "Content-Type: c/d\r\nContent-Disposition: name=\"y\"\r\n",
                      "d"))),
      1);
  EXPECT_STREQ(recs_[0].Type, "c/d");
  EXPECT_STREQ(recs_[0].Name, "y");
  EXPECT_STREQ(recs_[0].Filename, "1");
}

TEST_F(FormSplit, RejectsHeaderWithoutLineEnd) {
  // A header line needs CRLF. In the third body the bare LF makes "d" a header line, and after
  // "--XyZ--\r\n" no blank line follows.
  EXPECT_EQ(Parse("--XyZ\r\nContent-Disposition: name=\"a\""), -1);
  EXPECT_EQ(Parse("--XyZ\r\nContent-Disposition: name=\"a\"\r"), -1);
  EXPECT_EQ(Parse("--XyZ\r\nContent-Disposition: name=\"a\"\n\r\nd\r\n--XyZ--\r\n"), -1);
}

// --- Content-Disposition parameters --------------------------------------------

TEST_F(FormSplit, ParameterValuesKeepSeparatorsInsideQuotes) {
  // After a value the scan jumps to its closing quote, so ';', ' ' and '=' inside the quotes start
  // nothing. The unknown foo parameter is parsed and dropped, and an empty filename gives "".
  ExpectNames("foo=\"x\"; name=\"a b;c=d\";filename=\"\"", "a b;c=d", "");
}

// A value ends at its first double quote; a backslash is an ordinary character.
// A client that escapes a quote in a file name with one (x\"; name=\"other)
// therefore hands the parser a second name parameter, which wins.
TEST_F(FormSplit, BackslashDoesNotEscapeAQuote) {
  ExpectNames("name=\"file\"; filename=\"x\\\"; name=\\\"other\"", "other", "x\\");
}

// An empty quoted value still sets the name, so the part is accepted.
TEST_F(FormSplit, EmptyQuotedNameCountsAsName) { ExpectNames("name=\"\"", "", nullptr); }

// Anything between '=' and the first quote is passed over.
TEST_F(FormSplit, SkipsTextBeforeTheOpeningQuote) { ExpectNames("name=xx\"abc\"", "abc", nullptr); }

TEST_F(FormSplit, UnquotedValueTakesTheNextQuotedText) {
  // With no quote on the line the value never closes, so the part is rejected.
  EXPECT_EQ(Parse(Body(Part("Content-Disposition: form-data; name=abc\r\n", "d"))), -1);
  // The value of name is the first quoted text after its '=', here "f". The scan then resumes
  // after that quote, past filename's '=', so Filename stays null.
  ExpectNames("name=abc; filename=\"f\"", "f", nullptr);
}

TEST_F(FormSplit, ParameterNameRunsOnUntilSpaceOrSemicolon) {
  // No space or ';' follows the first value, so the key still starts at "name". The zero written
  // at the first '=' ends it there, so "b" is assigned to Name a second time.
  ExpectNames("name=\"a\"filename=\"b\"", "b", nullptr);

  // By the same rule both values go to Filename, the last one wins, and with no name the part is
  // rejected.
  EXPECT_EQ(Parse(Body(Part("Content-Disposition: form-data; filename=\"a\"name=\"b\"\r\n", "d"))),
            -1);
  EXPECT_EQ(recs_[0].Name, nullptr);
  EXPECT_STREQ(recs_[0].Filename, "b");
}

TEST_F(FormSplit, TabIsNotAParameterSeparator) {
  // A tab does not start a new key, so the key reads "form-data;\tname" and matches nothing.
  EXPECT_EQ(Parse(Body(Part("Content-Disposition: form-data;\tname=\"a\"\r\n", "d"))), -1);
}

TEST_F(FormSplit, RejectsUnfinishedParameters) {
  // Each disposition lacks a closing quote on its own line: the search for quotes stops at the
  // line end.
  EXPECT_EQ(Parse(Body(Part("Content-Disposition: form-data; name=\r\n", "d"))), -1);
  EXPECT_EQ(Parse(Body(Part("Content-Disposition: form-data; name=\"abc\r\n", "d"))), -1);
  EXPECT_EQ(Parse(Body(Part("Content-Disposition: name=\"a\"; x=\r\n", "d"))), -1);
  // The quote after the line end does not close the value.
  EXPECT_EQ(Parse(Body(Part("Content-Disposition: name=\"a\r\nX: \"\r\n", "d"))), -1);
}

TEST_F(FormSplit, DispositionWithNothingAfterTheColon) {
  // The bare 20-byte prefix has nothing to scan. The second header has no space after the colon,
  // yet the key still starts right after it.
  EXPECT_EQ(Parse(Body(Part("Content-Disposition:\r\n", "d"))), -1);
  EXPECT_EQ(Parse(Body(Part("Content-Disposition:\r\nContent-Disposition:name=\"n\"\r\n", "d"))),
            1);
  EXPECT_STREQ(recs_[0].Name, "n");
}

// --- Data and its end ---------------------------------------------------------

TEST_F(FormSplit, EmptyDataSection) {
  // Empty data still gets a pointer, to the zero that replaced the CR before the boundary.
  ASSERT_EQ(Parse(Body(Named(""))), 1);
  EXPECT_EQ(recs_[0].DataSize, 0);
  ASSERT_NE(recs_[0].Data, nullptr);
  EXPECT_EQ(recs_[0].Data[0], '\0');
}

TEST_F(FormSplit, ReturnsDataWithZeroBytesAndBareLineEndsWhole) {
  // Data may hold zero bytes, lone CR or LF, and near-copies of the boundary; only a full
  // "\r\n--XyZ" ends it. DataSize counts every byte, and a zero follows the last one.
  const std::string data = "a\0b\r\rc\n\n\r\n-\r\n--\r\n--XyA\r\n--Xy\0Z\r\n--XY\r\n\r"s;
  ASSERT_EQ(Parse(Body(Named(data))), 1);
  ASSERT_EQ(recs_[0].DataSize, static_cast<int32_t>(data.size()));
  EXPECT_EQ(std::string(recs_[0].Data, data.size()), data);
  EXPECT_EQ(recs_[0].Data[data.size()], '\0');
}

TEST_F(FormSplit, FirstBoundaryTextEndsTheData) {
  // Without a line end right before it, the first occurrence still ends the data.
  EXPECT_EQ(Parse(Body(Named("abc--XyZ\r\nmore"))), -1);
  EXPECT_EQ(Parse(Body(Named("abc\r--XyZ"))), -1);
  // Empty data with no CRLF before the boundary is also rejected, because the boundary must be
  // preceded by CRLF.
  EXPECT_EQ(Parse("--XyZ\r\nContent-Disposition: name=\"a\"\r\n\r\n--XyZ\r\n--XyZ--\r\n"), -1);
  EXPECT_EQ(Parse("--XyZ\r\nContent-Disposition: name=\"a\"\r\n\r\n\n--XyZ--\r\n"), -1);
}

TEST_F(FormSplit, RejectsDataWithoutBoundary) {
  // Without a complete boundary after the data, the part never ends and the body is rejected.
  EXPECT_EQ(Parse("--XyZ\r\nContent-Disposition: name=\"a\"\r\n\r\ndata\r\n--Xy"), -1);
  EXPECT_EQ(Parse("--XyZ\r\nContent-Disposition: name=\"a\"\r\n\r\n"), -1);
  EXPECT_EQ(Parse("--XyZ\r\nContent-Disposition: name=\"a\"\r\n\r"), -1);
}

TEST_F(FormSplit, BoundaryFollowedByMoreTextIsRejected) {
  // After a boundary only CRLF or "--\r\n" may follow; the record is already filled when the
  // rejection comes.
  EXPECT_EQ(Parse("--XyZ\r\nContent-Disposition: name=\"a\"\r\n\r\nd\r\n--XyZabc\r\n"), -1);
  EXPECT_STREQ(recs_[0].Data, "d");  // the data was completed before the failure
}

// One MiB of reproducible random bytes with every "--XyZ" broken, so the first boundary the search
// finds is the one after the data.
TEST_F(FormSplit, FindsBoundaryAfterLargeBinaryData) {
  std::mt19937 rng(7);
  std::string data(1 << 20, '\0');
  for (char &c : data) c = static_cast<char>(rng());
  for (size_t k = 0; k + 5 <= data.size(); ++k)
    if (data.compare(k, 5, "--XyZ") == 0) data[k] = 'x';
  ASSERT_EQ(Parse(Body(Named(data) + "\r\n" + Named("tail"))), 2);
  ASSERT_EQ(recs_[0].DataSize, static_cast<int32_t>(data.size()));
  EXPECT_EQ(std::memcmp(recs_[0].Data, data.data(), data.size()), 0);
  EXPECT_STREQ(recs_[1].Data, "tail");
}

// --- Closing ------------------------------------------------------------------

TEST_F(FormSplit, ClosingNeedsTwoHyphensAndALineEnd) {
  const std::string open = "--XyZ\r\n" + Named("d");
  // Text after the closing line is never read.
  EXPECT_EQ(Parse(open + "--\r\n"), 1);
  EXPECT_EQ(Parse(open + "--\r\nanything after the end"), 1);
  EXPECT_EQ(Parse(open + "--"), -1);
  EXPECT_EQ(Parse(open + "--\r"), -1);
  // "-\r\n", " \r\n", "xx\r\n" and "--x\r\n" fail because the line after the boundary must be
  // empty or exactly two hyphens. A body that ends right at the boundary finds no line end at all.
  EXPECT_EQ(Parse(open + "-\r\n"), -1);
  EXPECT_EQ(Parse(open + "xx\r\n"), -1);
  EXPECT_EQ(Parse(open + "--x\r\n"), -1);
  EXPECT_EQ(Parse(open + " \r\n"), -1);
  EXPECT_EQ(Parse(open), -1);
  EXPECT_EQ(Parse(open + "-"), -1);
}

TEST_F(FormSplit, LineEndAfterBoundaryStartsTheNextPart) {
  const std::string open = "--XyZ\r\n" + Named("d");
  // A CRLF after a boundary opens a new part, which still needs a blank line ending its headers
  // and a name.
  EXPECT_EQ(Parse(open + "\r\n"), -1);      // a part with no header end
  EXPECT_EQ(Parse(open + "\r\n\r\n"), -1);  // a part without a name
}

// --- Capacity -----------------------------------------------------------------

TEST_F(FormSplit, FillsExactlyMaxrecsParts) {
  std::string parts;
  // 100 parts named "f" holding "0" to "99", joined by the CRLF that opens each following part.
  for (int k = 0; k < 100; ++k) parts += (k ? "\r\n" : "") + Named(std::to_string(k));
  const std::string body = Body(parts);
  // With maxrecs equal to the part count the parser returns at the last record without checking
  // the close. With 101 it reads the closing line, returns 100 and leaves record 100 zero; with 7
  // it stops after "6".
  ASSERT_EQ(Parse(body, 100), 100);
  EXPECT_STREQ(recs_[99].Data, "99");
  ASSERT_EQ(Parse(body, 101), 100);
  EXPECT_TRUE(Zero(100));
  ASSERT_EQ(Parse(body, 7), 7);
  EXPECT_STREQ(recs_[6].Data, "6");
}

TEST_F(FormSplit, DoesNotExamineTheBodyAfterTheLastRecord) {
  // With maxrecs 1 neither trailing garbage nor a missing close is looked at.
  EXPECT_EQ(Parse("--XyZ\r\n" + Named("d") + "garbage", 1), 1);
  EXPECT_EQ(Parse("--XyZ\r\n" + Named("d"), 1), 1);
}

// --- Truncated bodies -----------------------------------------------------------

TEST_F(FormSplit, EveryPrefixOfAValidBodyIsRejectedInsideItsBounds) {
  // Where the boundary after the first part's data ends.
  const size_t second = kWorked.find("value one\r\n--XyZ") + 16;
  // "value one\r\n--XyZ" is 16 bytes, so second is the first prefix length that holds the first
  // part's whole boundary. From there on maxrecs 1 succeeds, while 4 needs the whole body.
  for (size_t n = 0; n <= kWorked.size(); ++n) {
    const std::string prefix = kWorked.substr(0, n);
    EXPECT_EQ(Parse(prefix, 4), n == kWorked.size() ? 2 : -1) << n;
    EXPECT_EQ(Parse(prefix, 1), n >= second ? 1 : -1) << n;
  }
}

// --- The search and the whole parse against the plain model ----------------------

TEST(FormSplitSearch, Basics) {
  using formsplitm::myscan;
  // An empty terminator matches at 0 for any length of 0 or more, but not for a negative one. A
  // match must lie wholly inside the length: "c" is not inside the first 2 bytes.
  EXPECT_EQ(myscan("abc", "", 3), 0);
  EXPECT_EQ(myscan("abc", "", 0), 0);
  EXPECT_EQ(myscan("abc", "", -1), -1);
  EXPECT_EQ(myscan("abc", "c", 3), 2);
  EXPECT_EQ(myscan("abc", "c", 2), -1);
  EXPECT_EQ(myscan("abc", "abcd", 3), -1);
  EXPECT_EQ(myscan("a\r\n", "\r\n", 3), 1);
  EXPECT_EQ(myscan("a\r\n", "\r\n", 2), -1);
  // "--X" is a near-miss that overlaps the real match, which starts at 3.
  EXPECT_EQ(myscan("--X--XyZ", "--XyZ", 8), 3);
  EXPECT_EQ(myscan("\0\0\0", "\0", 3), 0);  // an empty terminator, as a string
}

// Bodies and terminators from a few characters that matter to the parser, so
// near-misses, overlaps and zero bytes are common.
TEST(FormSplitSearch, AgreesWithTryingEveryOffset) {
  // Fixed seeds keep each round reproducible, so a failing round number can be replayed.
  std::mt19937 rng(1);
  const char alphabet[] = {'-', '-', '\r', '\n', 'X', 'y', '\0', '\xff'};
  for (int round = 0; round < 200000; ++round) {
    const int n = static_cast<int>(rng() % 40);
    std::vector<char> buf(n + 1);
    for (int k = 0; k < n; ++k) buf[k] = alphabet[rng() % sizeof alphabet];
    std::string term;
    const int tl = static_cast<int>(rng() % 7);
    for (int k = 0; k < tl; ++k) {
      const char c = alphabet[rng() % sizeof alphabet];
      // Zero bytes are turned into '-' in terminators because a C string cannot hold them.
      term += c ? c : '-';
    }
    // The terminator is planted at a random offset, and a copy near the end is cut off by the
    // buffer's length.
    if (n > 0 && rng() % 2) {  // plant the terminator, sometimes cut short
      const int at = static_cast<int>(rng() % n);
      for (int k = 0; k < tl && at + k < n; ++k) buf[at + k] = term[k];
    }
    std::unique_ptr<char[]> exact(new char[n ? n : 1]);
    std::memcpy(exact.get(), buf.data(), n);
    // The length handed over is up to 2 below the buffer size, down to -2, so the search must
    // honour the length rather than the buffer's size.
    const int len = n - static_cast<int>(rng() % 3);
    ASSERT_EQ(formsplitm::myscan(exact.get(), term.c_str(), len),
              formsplit_ref::NaiveScan(exact.get(), term.c_str(), len))
        << "round " << round;
  }
}

// Mutated bodies, parsed by the parser and by the model: same result, same records,
// same bytes.
TEST(FormSplitModel, AgreesOnMutatedBodies) {
  std::mt19937 rng(2);
  const std::string pieces[] = {"\r\n",
                                "--XyZ",
                                "--",
                                "\"",
                                "=",
                                " ",
                                ";",
                                "\t",
                                "\0"s,
                                "name",
                                "filename",
                                "Content-Disposition:",
                                "Content-Type:",
                                "x",
                                "\r",
                                "\n"};
  // The seeds cover two complete bodies, an unquoted name, and the boundary line with a zero byte.
  const std::string seeds[] = {
      kWorked, Body(Named("") + "\r\n" + Named("a\0b"s)),
      Body(Part("Content-Disposition: name=abc; filename=\"f\"\r\nContent-Type: a\r\n", "d")),
      "--a\0bcdef\r\nContent-Disposition: name=\"n\"\r\n\r\nx\r\n--a"s};
  for (int round = 0; round < 100000; ++round) {
    std::string body = seeds[rng() % std::size(seeds)];
    // One to four mutations of four kinds: insert a token, erase up to 3 bytes, overwrite one
    // byte, or truncate.
    for (int m = static_cast<int>(rng() % 4); m >= 0; --m) {
      const size_t at = rng() % (body.size() + 1);
      switch (rng() % 4) {
        case 0: body.insert(at, pieces[rng() % std::size(pieces)]); break;
        case 1: body.erase(at, rng() % 4); break;
        case 2:
          if (at < body.size()) body[at] = static_cast<char>(rng());
          break;
        default: body.resize(at); break;
      }
    }
    const int maxrecs = 1 + static_cast<int>(rng() % 3);
    const int n = static_cast<int>(body.size());
    // Two separate exact-size copies let the parser and the model each write into their own
    // buffer.
    std::unique_ptr<char[]> a(new char[n ? n : 1]), b(new char[n ? n : 1]);
    std::memcpy(a.get(), body.data(), n);
    std::memcpy(b.get(), body.data(), n);
    std::vector<CGIPARSEREC> ra(maxrecs), rb(maxrecs);
    const int got = formSplitMultiVars(a.get(), n, ra.data(), maxrecs);
    const int want = formsplit_ref::Split(b.get(), n, rb.data(), maxrecs);
    ASSERT_EQ(got, want) << "round " << round;
    // Both must write the same bytes, even when they reject the body.
    ASSERT_EQ(std::memcmp(a.get(), b.get(), n), 0) << "round " << round;
    // The buffers differ, so records are compared as offsets into their own buffer.
    auto off = [](const char *p, const char *base) { return p ? p - base : -1; };
    for (int r = 0; r < maxrecs; ++r) {
      ASSERT_EQ(off(ra[r].Name, a.get()), off(rb[r].Name, b.get())) << "round " << round;
      ASSERT_EQ(off(ra[r].Filename, a.get()), off(rb[r].Filename, b.get()));
      ASSERT_EQ(off(ra[r].Type, a.get()), off(rb[r].Type, b.get()));
      ASSERT_EQ(off(ra[r].Data, a.get()), off(rb[r].Data, b.get()));
      ASSERT_EQ(ra[r].DataSize, rb[r].DataSize);
    }
  }
}

}  // namespace
