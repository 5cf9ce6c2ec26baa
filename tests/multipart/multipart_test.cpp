/*
 * Exercises the multipart/form-data parser through bodies built in memory. Most tests go through
 * makeBody to write a body, parse to feed it to a Parser in chosen pieces and Finish it, and
 * summary to flatten the resulting form into one comparable string. Other tests drive the Parser
 * directly to observe it between feeds, counting open descriptors and looking into a temporary
 * directory to see when file content goes to disk. The last ones attach sinks that take file
 * content as it arrives and run the coroutine adapter ReadForm over a simulated source.
 */
#include "lib/http/multipart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace mp = http::multipart;

// The boundary as a Content-Type names it. In a body it is preceded by two hyphens, and the final
// one is followed by two more.
const std::string B = "XyZ-boundary-42";

struct Part {
  std::string Headers;  // header lines, each without its line end
  std::string Content;
};

// The name is inserted as it stands, so cases that need quotes or backslashes in it write the
// header by hand.
std::string field(const std::string& name) {
  return "Content-Disposition: form-data; name=\"" + name + "\"";
}
// The newline between the two header lines is turned by makeBody into the line end chosen for the
// body.
std::string file(const std::string& name, const std::string& filename) {
  return "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
         "\"\nContent-Type: application/octet-stream";
}

// A body as a client writes it; "\n" inside Headers separates header lines.
std::string makeBody(const std::vector<Part>& parts, std::string_view nl = "\r\n",
                     std::string_view preamble = "", std::string_view epilogue = "") {
  std::string out(preamble);
  for (const Part& p : parts) {
    out += "--" + B;
    out += nl;
    std::string_view h = p.Headers;
    // Splits Headers at newlines. The last line has no newline, so find gives npos, substr takes
    // the rest and h becomes empty. Empty Headers skip the loop, leaving just the blank line that
    // ends the header block.
    while (!h.empty()) {
      std::size_t e = h.find('\n');
      out += h.substr(0, e);
      out += nl;
      h = e == std::string_view::npos ? std::string_view() : h.substr(e + 1);
    }
    out += nl;
    out += p.Content;
    // This line end belongs to the delimiter that follows, not to the content, so content may
    // itself end in line ends and still come back whole.
    out += nl;
  }
  out += "--" + B + "--";
  out += nl;
  out += epilogue;
  return out;
}

// Cuts are absolute offsets in ascending order: with 10 bytes and cuts 3 and 7 the parser gets
// bytes 0-2, 3-6 and 7-9. Equal cuts feed an empty piece. The first failing Feed ends the parse
// with its error.
base::Result<mp::Form> parse(std::string_view body, const std::vector<std::size_t>& cuts = {},
                             mp::Limits limits = {}) {
  mp::Parser p(B, std::move(limits));
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    if (auto r = p.Feed(body.substr(from, cut - from)); !r) return base::Fail(r.error());
    from = cut;
  }
  if (auto r = p.Feed(body.substr(from)); !r) return base::Fail(r.error());
  return p.Finish();
}

// A read failure is recorded without ending the test, because ASSERT can't be used in a function
// that returns a value; the placeholder then makes the comparison fail too.
std::string content(const mp::FileHeader& f) {
  auto c = f.ReadAll();
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c.value_or("<unreadable>");
}

// Values and files, flattened to compare outcomes of different feeds of one body.
std::string summary(const mp::Form& form) {
  // Values come before files, and names come in the order of the form's maps, not as sent.
  // Repeated names keep their order. Expected strings have to be written in this arrangement.
  std::string out;
  for (const auto& [name, values] : form.Value)
    for (const auto& v : values) out += "V " + name + "=" + v + "|";
  for (const auto& [name, files] : form.File)
    for (const auto& f : files)
      out += "F " + name + ":" + f.Filename + ":" + std::string(f.ContentType()) + "=" +
             content(f) + "|";
  return out;
}

// Iterating the directory opens a descriptor of its own, which is counted as well. Only the
// difference between two calls is meaningful.
std::size_t openFds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The process id keeps test processes running at the same time apart. The directory is cleared on
// construction, so leftovers of an earlier run can't disturb the checks for emptiness.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("multipart_test_" + std::to_string(getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  bool empty() const { return fs::is_empty(path_); }

 private:
  fs::path path_;
};

TEST(Multipart, ParsesValuesAndFiles) {
  // The PNG content is built with an explicit length of 10, since a plain C string would end at
  // its first zero byte and lose the last two.
  std::string body = makeBody({
      {field("name"), "pack"},
      {field("tag"), "one"},
      {file("skin", "steve.png"), std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
      {field("tag"), "two"},
      {"Content-Disposition: form-data; name=\"skin\"; filename=\"alex.png\"\nContent-Type: "
       "image/png",
       "second"},
  });
  auto form = parse(body);
  ASSERT_TRUE(form.has_value()) << form.error().Text();
  EXPECT_EQ(form->FirstValue("name"), "pack");
  EXPECT_EQ(form->FirstValue("tag"), "one");
  ASSERT_EQ(form->Values("tag").size(), 2u);
  EXPECT_EQ(form->Values("tag")[1], "two");
  EXPECT_EQ(form->FirstValue("missing"), "");
  EXPECT_TRUE(form->Values("missing").empty());
  // Values and files are looked up separately: "name" exists as a value, so the file lookup finds
  // nothing.
  EXPECT_EQ(form->FirstFile("name"), nullptr);

  ASSERT_EQ(form->Files("skin").size(), 2u);
  const mp::FileHeader* skin = form->FirstFile("skin");
  ASSERT_NE(skin, nullptr);
  EXPECT_EQ(skin->Filename, "steve.png");
  EXPECT_EQ(skin->ContentType(), "application/octet-stream");
  EXPECT_EQ(skin->Header.Get("content-disposition"),
            "form-data; name=\"skin\"; filename=\"steve.png\"");
  EXPECT_EQ(skin->Size, 10u);
  EXPECT_TRUE(skin->InMemory());
  EXPECT_EQ(content(*skin), std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  EXPECT_EQ(form->Files("skin")[1].Filename, "alex.png");
  EXPECT_EQ(form->Files("skin")[1].ContentType(), "image/png");
  EXPECT_EQ(content(form->Files("skin")[1]), "second");
}

// The outcome never depends on where the transport cut the body: every single cut and every pair
// of cuts, so each delimiter, line end and header is split at every position.
TEST(Multipart, BoundarySplitAtEveryPosition) {
  // The contents imitate the start of a delimiter. "\r\n--XyZ" matches its first bytes before
  // going astray, and "\r\n-\r" breaks off on a byte that could begin a new match, so bytes held
  // back while matching must be given back as content.
  std::string body =
      makeBody({{field("a"), "x\r\n--XyZ"}, {file("f", "n.bin"), "\r\n-\r"}, {field("e"), ""}},
               "\r\n", "pre\r\n", "epi");
  auto whole = parse(body);
  ASSERT_TRUE(whole.has_value()) << whole.error().Text();
  std::string want = summary(*whole);
  EXPECT_EQ(want, "V a=x\r\n--XyZ|V e=|F f:n.bin:application/octet-stream=\r\n-\r|");
  for (std::size_t i = 0; i <= body.size(); ++i) {
    // Starting j at i includes an empty middle piece, and the ends 0 and body.size() add an empty
    // first or last one.
    for (std::size_t j = i; j <= body.size(); ++j) {
      auto form = parse(body, {i, j});
      ASSERT_TRUE(form.has_value()) << i << "," << j << ": " << form.error().Text();
      ASSERT_EQ(summary(*form), want) << i << "," << j;
    }
  }
  std::vector<std::size_t> everyByte;
  // Cuts at 1 up to size - 1 hand the parser one byte per Feed.
  for (std::size_t i = 1; i < body.size(); ++i) everyByte.push_back(i);
  auto bytewise = parse(body, everyByte);
  ASSERT_TRUE(bytewise.has_value());
  EXPECT_EQ(summary(*bytewise), want);
}

struct Ok {
  const char* Name;
  std::string Body;
  std::string Summary;
};

TEST(Multipart, AcceptsWhatClientsSend) {
  const std::string close = "--" + B + "--";
  // Each body is paired with its expected summary. A boundary counts only when blanks, a line end
  // or the closing hyphens follow it, so an X or a single hyphen behind it makes it content. A
  // file without a Content-Type shows an empty type between its colons. Parts whose disposition
  // gives no usable name vanish without an error, while the parts after them are still read.
  const std::vector<Ok> cases = {
      {"preamble and epilogue",
       makeBody({{field("a"), "1"}}, "\r\n", "This is a preamble.\r\nMore of it\r\n",
                "ignored --" + B + "\r\n"),
       "V a=1|"},
      {"LF line ends throughout",
       makeBody({{field("a"), "1"}, {file("f", "x"), "two\nlines"}}, "\n"),
       "V a=1|F f:x:application/octet-stream=two\nlines|"},
      {"padding after boundaries",
       "--" + B + " \t\r\n" + field("a") + "\r\n\r\nv\r\n--" + B + "\t\r\n" + field("b") +
           "\r\n\r\nw\r\n" + close,
       "V a=v|V b=w|"},
      {"boundary-like content is content",
       makeBody({{field("a"), "\r\n--" + B + "X\r\n--" + B + "-y --" + B + "\r\n"}}),
       "V a=\r\n--" + B + "X\r\n--" + B + "-y --" + B + "\r\n|"},
      {"content ending in line ends", makeBody({{field("a"), "v\r\n\r\n"}, {field("b"), "\r"}}),
       "V a=v\r\n\r\n|V b=\r|"},
      {"empty value and empty file", makeBody({{field("a"), ""}, {file("f", "empty.txt"), ""}}),
       "V a=|F f:empty.txt:application/octet-stream=|"},
      {"empty filename makes a value",
       makeBody({{"Content-Disposition: form-data; name=\"f\"; filename=\"\"", "x"}}), "V f=x|"},
      {"parts without a field name are dropped",
       makeBody({{"", "no headers"},
                 {"Content-Type: text/plain", "no disposition"},
                 {"Content-Disposition: attachment; name=\"a\"", "not form-data"},
                 {"Content-Disposition: form-data", "no name"},
                 {"Content-Disposition: form-data; name=\"\"", "empty name"},
                 {"Content-Disposition: form-data; name=\"a\"; name=\"b\"", "duplicate parameter"},
                 {"Content-Disposition: form-data; name=\"unclosed", "broken quoting"},
                 {field("kept"), "yes"}}),
       "V kept=yes|"},
      {"header names and disposition in any letter case",
       makeBody({{"CONTENT-DISPOSITION: Form-Data; NAME=\"a\"; FileName=\"F.TXT\"\ncontent-type: "
                  "text/plain",
                  "x"}}),
       "F a:F.TXT:text/plain=x|"},
      {"quoted-string escapes and unquoted tokens",
       makeBody({{"Content-Disposition: form-data; name=\"a\\\"b\\\\c\"", "1"},
                 {"Content-Disposition: form-data;name=tok;filename=f.bin", "2"}}),
       "V a\"b\\c=1|F tok:f.bin:=2|"},
      {"extended filename wins",
       makeBody({{"Content-Disposition: form-data; name=\"f\"; filename=\"fallback.png\"; "
                  "filename*=UTF-8''na%C3%AFve%20skin.png",
                  "x"}}),
       "F f:na\xC3\xAFve skin.png:=x|"},
      {"folded header line", makeBody({{"Content-Disposition: form-data;\n name=\"folded\"", "x"}}),
       "V folded=x|"},
      {"only a final boundary", close + "\r\n", ""},
      {"final boundary without line end",
       makeBody({{field("a"), "1"}}).substr(0, makeBody({{field("a"), "1"}}).size() - 2), "V a=1|"},
      {"filename with a path is kept as sent", makeBody({{file("f", "../../etc/passwd"), "x"}}),
       "F f:../../etc/passwd:application/octet-stream=x|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto form = parse(c.Body);
    ASSERT_TRUE(form.has_value()) << form.error().Text();
    EXPECT_EQ(summary(*form), c.Summary);
  }
}

// Text is compared exactly, while Cause is matched through base::Is, so both the message and the
// kind of error callers test for are pinned.
struct Bad {
  const char* Name;
  std::string Body;
  base::Error Cause;
  std::string Text;
  mp::Limits Limits = {};
};

TEST(Multipart, RefusesBrokenOrOversizedBodies) {
  std::string good = makeBody({{field("a"), "1"}});
  std::string manyParts;
  // Builds one part more than the 1000 that are accepted.
  for (int i = 0; i < 1001; ++i) manyParts += "--" + B + "\r\n" + field("p") + "\r\n\r\nv\r\n";
  manyParts += "--" + B + "--\r\n";
  mp::Limits smallValues;
  // Headers count towards this allowance. Two values of 100 bytes alone would fit into 200, but
  // with a 44-byte header block each part costs 144, so the second one goes over.
  smallValues.MaxValueBytes = 200;
  // Cutting 5 bytes from the good body removes the last line end, the closing hyphens and the
  // final digit of the boundary. An unfinished body is reported as a missing final boundary
  // wherever it stops, even inside a header.
  const std::vector<Bad> cases = {
      {"empty body", "", mp::ErrMalformed, "multipart: body holds no boundary"},
      {"no boundary at all", "just some text\r\n", mp::ErrMalformed,
       "multipart: body holds no boundary"},
      {"only a longer boundary",
       "--" + B + "X\r\n" + field("a") + "\r\n\r\n1\r\n--" + B + "X--\r\n", mp::ErrMalformed,
       "multipart: body holds no boundary"},
      {"missing final boundary", good.substr(0, good.find("--" + B + "--")), mp::ErrMalformed,
       "multipart: missing final boundary"},
      {"cut inside the final boundary", good.substr(0, good.size() - 5), mp::ErrMalformed,
       "multipart: missing final boundary"},
      {"cut inside headers", "--" + B + "\r\nContent-Disposition: form-da", mp::ErrMalformed,
       "multipart: missing final boundary"},
      {"header line without colon", makeBody({{"Content-Disposition form-data", "x"}}),
       mp::ErrMalformed, "multipart: malformed part header"},
      {"blank inside header name", makeBody({{"Content Disposition: form-data; name=\"a\"", "x"}}),
       mp::ErrMalformed, "multipart: malformed part header"},
      {"continuation without a field", makeBody({{" name=\"a\"", "x"}}), mp::ErrMalformed,
       "multipart: malformed part header"},
      {"huge part header", makeBody({{field("a") + "\nX-Pad: " + std::string(20000, 'p'), "x"}}),
       mp::ErrTooLarge, "multipart: part header too large"},
      {"endless header line", "--" + B + "\r\nX-Pad: " + std::string(100000, 'p'), mp::ErrTooLarge,
       "multipart: part header too large"},
      {"too many parts", manyParts, mp::ErrTooLarge, "multipart: too many parts"},
      {"values beyond their allowance",
       makeBody({{field("a"), std::string(100, 'v')}, {field("b"), std::string(100, 'v')}}),
       mp::ErrTooLarge, "multipart: form values too large", smallValues},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto form = parse(c.Body, {}, c.Limits);
    ASSERT_FALSE(form.has_value());
    EXPECT_EQ(form.error().Text(), c.Text);
    EXPECT_TRUE(base::Is(form.error(), c.Cause));
  }
}

TEST(Multipart, LimitsHoldExactlyAtTheirEdge) {
  // A header block of exactly MaxHeaderBytes (line ends included) passes; one byte more fails.
  std::string disposition = field("a");
  // Adds up what surrounds the padding: 40 for the disposition, 2 for its line end, 7 for "X-Pad:
  // ", 2 for that line end and 2 for the blank line, 53 in all. That leaves 10187 bytes of padding
  // to reach 10240.
  std::size_t fixed = disposition.size() + 2 + std::string("X-Pad: ").size() + 2 + 2;
  for (std::size_t extra : {0, 1}) {
    std::string pad(10240 - fixed + extra, 'p');
    auto form = parse(makeBody({{disposition + "\nX-Pad: " + pad, "x"}}));
    EXPECT_EQ(form.has_value(), extra == 0) << extra;
  }
  for (std::size_t parts : {1000, 1001}) {
    std::vector<Part> ps(parts, {field("p"), "v"});
    auto form = parse(makeBody(ps));
    ASSERT_EQ(form.has_value(), parts == 1000) << parts;
    if (form) {
      EXPECT_EQ(form->Values("p").size(), 1000u);
    }
  }
  mp::Limits values;
  values.MaxValueBytes = 100;
  std::string headers = field("a");
  // The block is 40 bytes of disposition plus two line ends, 44 together, so a value of 56 bytes
  // fills the allowance of 100 and one of 57 exceeds it.
  std::size_t headerBlock = headers.size() + 2 + 2;
  for (std::size_t extra : {0, 1}) {
    auto form =
        parse(makeBody({{headers, std::string(100 - headerBlock + extra, 'v')}}), {}, values);
    EXPECT_EQ(form.has_value(), extra == 0) << extra;
  }
}

// Randomised bodies: binary content full of line ends, dashes and boundary fragments, fed in
// random pieces, must come back byte for byte.
TEST(Multipart, RandomContentRoundTrips) {
  // The fixed seed repeats the same bodies on each run, so the round number in a failure message
  // identifies the failing case.
  std::mt19937 rng(20240601);
  // The length 6 is given because the literal contains a zero byte, which would otherwise end the
  // string early.
  const std::string alphabet = std::string("\r\n-\0xX", 6) + B.substr(0, 5);
  for (int round = 0; round < 300; ++round) {
    std::vector<Part> parts;
    std::string want;
    int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      std::string c;
      std::size_t len = rng() % 200;
      for (std::size_t k = 0; k < len; ++k) {
        // The remainder is at most B.size() - 1, so the fragment lacks at least the boundary's
        // last character. That character, 2, isn't in the alphabet either, so random content can't
        // complete a real delimiter by accident.
        if (rng() % 10 == 0) c += "\r\n--" + B.substr(0, rng() % B.size());
        c += alphabet[rng() % alphabet.size()];
      }
      // At most four parts give the names f0 to f3, whose sorted order equals the order sent, as
      // the expected summary needs.
      std::string name = "f" + std::to_string(i);
      parts.push_back({file(name, "r.bin"), c});
      want += "F " + name + ":r.bin:application/octet-stream=" + c + "|";
    }
    std::string body = makeBody(parts, "\r\n", round % 2 ? "noise\r\n" : "", "tail");
    std::vector<std::size_t> cuts;
    // After the first cut, which may be at 0 and give an empty piece, pieces are 1 to 40 bytes
    // long. Many of them end inside a delimiter or header.
    for (std::size_t at = rng() % 40; at < body.size(); at += 1 + rng() % 40) cuts.push_back(at);
    auto form = parse(body, cuts);
    ASSERT_TRUE(form.has_value()) << round << ": " << form.error().Text();
    ASSERT_EQ(summary(*form), want) << round;
  }
}

TEST(Multipart, SpoolsFilesBeyondTheAllowance) {
  TempDir tmp;
  mp::Limits limits;
  limits.TempDir = tmp.path();
  // The seed makes the files differ from one another, and the odd step 131 runs through 256
  // different byte values before it repeats, so swapped files or shifted content show up.
  auto bytes = [](std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 131);
    return s;
  };
  struct Case {
    std::vector<std::size_t> Sizes;
    std::vector<bool> InMemory;
  };
  // The default allowance is 262144 bytes, shared by the files of a form. 200000 + 62144 fills it
  // exactly and both stay in memory; 62145 is one byte too many and goes to disk, after which
  // 62144 still fits. In the last case the single byte in memory leaves 262143, so a file of
  // 262144 is spooled.
  const std::vector<Case> cases = {
      {{262144}, {true}},
      {{262145}, {false}},
      {{200000, 62144}, {true, true}},
      {{200000, 62145, 62144},
       {true, false, true}},  // a spooled file takes nothing from the allowance
      {{300000, 1, 262143}, {false, true, true}},
      {{262145, 1, 300000, 262144}, {false, true, false, false}},
  };
  for (const auto& c : cases) {
    std::vector<Part> parts;
    for (std::size_t i = 0; i < c.Sizes.size(); ++i)
      parts.push_back(
          {file("f", "p" + std::to_string(i)), bytes(c.Sizes[i], static_cast<char>(i))});
    std::string body = makeBody(parts);
    std::size_t fdsBefore = openFds();
    {
      // Parser and form live in this inner block so that both are destroyed before descriptors are
      // counted a last time.
      mp::Parser p(B, limits);
      // Small pieces make a large file cross the allowance in the middle of its content, so the
      // bytes already held in memory have to end up in the spool as well.
      for (std::size_t at = 0; at < body.size(); at += 4096) {
        ASSERT_TRUE(p.Feed(std::string_view(body).substr(at, 4096)).has_value());
        EXPECT_TRUE(tmp.empty());  // spooled files never have a name
      }
      auto form = p.Finish();
      ASSERT_TRUE(form.has_value()) << form.error().Text();
      auto files = form->Files("f");
      ASSERT_EQ(files.size(), c.Sizes.size());
      for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(c.Sizes[i]);
        EXPECT_EQ(files[i].Size, c.Sizes[i]);
        EXPECT_EQ(files[i].InMemory(), c.InMemory[i]);
        EXPECT_TRUE(content(files[i]) == bytes(c.Sizes[i], static_cast<char>(i)));
      }
      // However many files went to disk, they share one descriptor.
      bool spooled = std::count(c.InMemory.begin(), c.InMemory.end(), false) > 0;
      EXPECT_EQ(openFds(), fdsBefore + (spooled ? 1 : 0));
    }
    EXPECT_EQ(openFds(), fdsBefore);  // the form is gone, and with it every temporary file
  }
}

TEST(Multipart, FailureReleasesSpooledFilesAtOnce) {
  TempDir tmp;
  mp::Limits limits;
  limits.TempDir = tmp.path();
  std::string body = makeBody({{file("f", "big"), std::string(300000, 'b')},
                               {file("g", "big2"), std::string(300000, 'c')}});
  std::size_t fdsBefore = openFds();
  mp::Parser p(B, limits);
  // Leaving off 10000 bytes stops inside the second file, when both files have outgrown memory and
  // share one descriptor.
  ASSERT_TRUE(p.Feed(std::string_view(body).substr(0, body.size() - 10000)).has_value());
  EXPECT_EQ(openFds(), fdsBefore + 1);
  auto form = p.Finish();  // the client went away before the end
  ASSERT_FALSE(form.has_value());
  EXPECT_EQ(form.error().Text(), "multipart: missing final boundary");
  // The parser is still alive here, so the descriptor was released by the failure itself and not
  // by a destructor.
  EXPECT_EQ(openFds(), fdsBefore);
  EXPECT_TRUE(tmp.empty());
  EXPECT_FALSE(p.Feed("more").has_value());  // stays failed
}

// One byte above the memory allowance forces a spool file, and the missing directory turns that
// into the form's error. A body that fits in memory wouldn't touch the directory.
TEST(Multipart, SpoolGoesToTheGivenDirectory) {
  std::string body = makeBody({{file("f", "big"), std::string(262145, 'b')}});
  mp::Limits limits;
  limits.TempDir = "/nonexistent-multipart-dir";
  auto form = parse(body, {}, limits);
  ASSERT_FALSE(form.has_value());
  EXPECT_EQ(form.error().Text(), "multipart: create temporary file: No such file or directory");
}

TEST(Multipart, FileReadersSeekAndReadIndependently) {
  TempDir tmp;
  mp::Limits limits;
  limits.TempDir = tmp.path();
  // The smaller size stays in memory and the larger one is spooled, so both kinds of storage must
  // behave alike.
  for (std::size_t size : {1000, 300000}) {
    std::string data;
    for (std::size_t i = 0; i < size; ++i) data += static_cast<char>('a' + i % 26);
    auto form = parse(makeBody({{file("f", "x"), data}}), {}, limits);
    ASSERT_TRUE(form.has_value());
    const mp::FileHeader& f = *form->FirstFile("f");
    auto r1 = f.Open();
    auto r2 = f.Open();
    ASSERT_TRUE(r1 && r2);
    std::vector<char> buf(10);
    ASSERT_EQ(r1->Read(buf).value(), 10u);
    EXPECT_EQ(std::string(buf.data(), 10), data.substr(0, 10));
    // Three bytes before the end, a read into a buffer of ten returns 3 and the next one returns
    // 0. The end of the file is a count of zero, not an error.
    ASSERT_TRUE(r1->Seek(size - 3).has_value());
    ASSERT_EQ(r1->Read(buf).value(), 3u);
    EXPECT_EQ(std::string(buf.data(), 3), data.substr(size - 3));
    EXPECT_EQ(r1->Read(buf).value(), 0u);
    ASSERT_TRUE(r1->Seek(0).has_value());  // the upload handler reads, rewinds and reads again
    ASSERT_EQ(r1->Read(buf).value(), 10u);
    EXPECT_EQ(std::string(buf.data(), 10), data.substr(0, 10));
    // Seeking past the end is refused, and the other reader still starts at offset 0 afterwards.
    EXPECT_FALSE(r1->Seek(size + 1).has_value());
    ASSERT_EQ(r2->Read(buf).value(), 10u);  // unaffected by r1
    EXPECT_EQ(std::string(buf.data(), 10), data.substr(0, 10));
    EXPECT_EQ(r2->Size(), size);
  }
}

// MayWriteSpool tells in advance whether feeding that many more bytes could cause a disk write, so
// a caller can move just those feeds off its own thread. The steps below follow its answer as the
// allowance of 100 is used and given back.
TEST(Multipart, MayWriteSpoolForeseesDiskWrites) {
  mp::Limits limits;
  limits.MaxMemory = 100;
  limits.TempDir = fs::temp_directory_path();
  mp::Parser p(B, limits);
  EXPECT_FALSE(p.MayWriteSpool(100));
  EXPECT_TRUE(p.MayWriteSpool(101));
  ASSERT_TRUE(
      p.Feed("--" + B + "\r\n" + file("f", "x") + "\r\n\r\n" + std::string(60, 'a')).has_value());
  // 60 bytes of the file are held, so 40 more still fit and 41 might not.
  EXPECT_FALSE(p.MayWriteSpool(40));
  EXPECT_TRUE(p.MayWriteSpool(41));
  // The file now has 120 bytes, more than the allowance, and moves to disk. From here on even a
  // single byte may be written there.
  ASSERT_TRUE(p.Feed(std::string(60, 'a')).has_value());  // now spooling
  EXPECT_TRUE(p.MayWriteSpool(1));
  ASSERT_TRUE(p.Feed("\r\n--" + B + "\r\n" + field("v") + "\r\n\r\nv").has_value());
  EXPECT_FALSE(p.MayWriteSpool(100));  // the spooled file used none of the allowance
  ASSERT_TRUE(p.Feed("\r\n--" + B + "--").has_value());
  EXPECT_TRUE(p.Done());
  // After the final boundary further bytes are epilogue, so no amount of them can reach the spool.
  EXPECT_FALSE(p.MayWriteSpool(1000));
  auto form = p.Finish();
  ASSERT_TRUE(form.has_value());
  EXPECT_FALSE(form->FirstFile("f")->InMemory());
  EXPECT_EQ(form->FirstFile("f")->Size, 120u);
}

TEST(Multipart, BoundaryFromContentType) {
  // Media type and parameter name match in any letter case, and quoting admits the blank and the
  // colon. 70 characters is the longest boundary accepted; the list of refusals has one of 71.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data; charset=utf-8; boundary=------------------------d74496d66958873e",
       "------------------------d74496d66958873e"},
      {"multipart/form-data; boundary=" + std::string(70, 'x'), std::string(70, 'x')},
  };
  for (const auto& [ct, want] : good) {
    auto b = mp::BoundaryFromContentType(ct);
    ASSERT_TRUE(b.has_value()) << ct << ": " << b.error().Text();
    EXPECT_EQ(*b, want);
  }
  // The messages differ, but all of these refusals share the cause ErrNotMultipart. An empty
  // quoted boundary is reported like an absent one.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "multipart: malformed Content-Type"},
      {"application/json", "multipart: Content-Type is application/json"},
      {"multipart/mixed; boundary=abc", "multipart: Content-Type is multipart/mixed"},
      {"multipart/form-data", "multipart: no boundary in Content-Type"},
      {"multipart/form-data; boundary=\"\"", "multipart: no boundary in Content-Type"},
      {"multipart/form-data; boundary=" + std::string(71, 'x'),
       "multipart: invalid boundary in Content-Type"},
      {"multipart/form-data; boundary=\"abc", "multipart: malformed Content-Type"},
  };
  for (const auto& [ct, text] : bad) {
    auto b = mp::BoundaryFromContentType(ct);
    ASSERT_FALSE(b.has_value()) << ct;
    EXPECT_EQ(b.error().Text(), text);
    EXPECT_TRUE(base::Is(b.error(), mp::ErrNotMultipart));
  }
  auto p = mp::Parser::ForContentType("multipart/form-data; boundary=" + B);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->Feed(makeBody({{field("a"), "1"}})).has_value());
  EXPECT_EQ(p->Finish()->FirstValue("a"), "1");
}

// A sink takes the file parts it chooses as they arrive, past any allowance and without the spool
// file; every other part is handled as without it.
TEST(Multipart, SinkTakesChosenFilePartsAsTheyArrive) {
  // Take is asked about a file part and decides who keeps it. For a taken part, Write receives the
  // content in pieces and End its total size. This sink takes the first file named "up" and
  // declines the rest, so one form shows both paths.
  struct Collect : mp::FileSink {
    std::vector<std::string> Taken;
    std::string Content;
    std::vector<std::uint64_t> Ends;
    std::optional<base::Error> Refuse;
    bool Take(std::string_view field, std::string_view filename,
              const mp::PartHeader& header) override {
      if (field != "up" || !Taken.empty()) return false;
      Taken.push_back(std::string(filename) + ":" + std::string(header.Get("content-type")));
      return true;
    }
    base::Result<void> Write(std::string_view piece) override {
      // With Refuse set, the sink accepts the part but fails on its first piece, which is how the
      // end of the test provokes an error.
      if (Refuse) return base::Fail(*Refuse);
      Content += piece;
      return {};
    }
    base::Result<void> End(std::uint64_t size) override {
      Ends.push_back(size);
      return {};
    }
  };
  TempDir tmp;
  std::string big(600000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  std::string body = makeBody({{field("a"), "1"},
                               {file("up", "big.bin"), big},
                               {file("up", "second.bin"), "0123456789"},
                               {file("other", "x.bin"), "abc"}});
  Collect sink;
  mp::Limits limits;
  // The large file is far beyond 1000 bytes and would have to be spooled if the sink didn't take
  // it. The two small files together need 13 bytes and stay in memory.
  limits.MaxMemory = 1000;
  limits.TempDir = tmp.path();
  // Limits holds a plain pointer, so the sink must outlive the parser that uses it.
  limits.Sink = &sink;
  std::size_t fdsBefore = openFds();
  mp::Parser p(B, limits);
  for (std::size_t at = 0; at < body.size(); at += 7000) {
    EXPECT_TRUE(p.MayWriteSpool(1));  // a sink may block on any piece
    ASSERT_TRUE(p.Feed(std::string_view(body).substr(at, 7000)).has_value());
    EXPECT_EQ(openFds(), fdsBefore);  // no spool file
  }
  auto form = p.Finish();
  ASSERT_TRUE(form.has_value()) << form.error().Text();
  EXPECT_EQ(sink.Taken, std::vector<std::string>{"big.bin:application/octet-stream"});
  EXPECT_TRUE(sink.Content == big);
  // End was called once with the full 600000 bytes, although the content came in many pieces.
  EXPECT_EQ(sink.Ends, std::vector<std::uint64_t>{big.size()});
  // The file given to the sink is absent from the form. The second "up" file, which Take declined,
  // is kept there like any other.
  EXPECT_EQ(summary(*form),
            "V a=1|F other:x.bin:application/octet-stream=abc|"
            "F up:second.bin:application/octet-stream=0123456789|");
  EXPECT_TRUE(form->FirstFile("up")->InMemory());
  EXPECT_TRUE(tmp.empty());

  // A sink's failure is the form's.
  const base::Error ErrDiskFull{"disk full"};
  Collect refusing;
  refusing.Refuse = ErrDiskFull;
  limits.Sink = &refusing;
  auto failed = parse(body, {}, limits);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(base::Is(failed.error(), ErrDiskFull));
}

TEST(Multipart, FilesTheSinkDoesNotTakeCanBeDropped) {
  // Takes the first part named "file" and declines later ones; whether those are kept or dropped
  // is decided by DropFilesNotTaken.
  struct First : mp::FileSink {
    std::string Content;
    bool Taken = false;
    bool Take(std::string_view field, std::string_view, const mp::PartHeader&) override {
      if (field != "file" || Taken) return false;
      Taken = true;
      return true;
    }
    base::Result<void> Write(std::string_view piece) override {
      Content += piece;
      return {};
    }
    base::Result<void> End(std::uint64_t) override { return {}; }
  };
  std::string second(600000, 's');
  std::string body = makeBody({{field("name"), "pack"},
                               {file("file", "first.zip"), "the archive"},
                               {file("file", "second.zip"), second},
                               {file("other", "x.bin"), second},
                               {field("mcVersion"), "1.20.1"}});
  // Little memory, a small value allowance, and no place to spool: keeping the later files in
  // any way would fail the form.
  mp::Limits limits;
  limits.MaxMemory = 1000;
  limits.MaxValueBytes = 1000;
  limits.TempDir = "/nonexistent-multipart-dir";
  // First run without dropping: second.zip exceeds the 1000 bytes of memory and needs the spool
  // directory, which doesn't exist, so the form fails. This shows that the limits really would
  // catch a file that is kept.
  First keeping;
  limits.Sink = &keeping;
  auto kept = parse(body, {}, limits);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().Text(), "multipart: create temporary file: No such file or directory");

  First dropping;
  limits.Sink = &dropping;
  // With dropping on, the same body passes under the same limits, and the field after the dropped
  // files is still read. Their content is thrown away without opening a descriptor.
  limits.DropFilesNotTaken = true;
  std::size_t fdsBefore = openFds();
  mp::Parser p(B, limits);
  for (std::size_t at = 0; at < body.size(); at += 7000) {
    ASSERT_TRUE(p.Feed(std::string_view(body).substr(at, 7000)).has_value());
    EXPECT_EQ(openFds(), fdsBefore);
  }
  auto form = p.Finish();
  ASSERT_TRUE(form.has_value()) << form.error().Text();
  EXPECT_EQ(dropping.Content, "the archive");
  // mcVersion comes first because names are sorted here, though it was sent last.
  EXPECT_EQ(summary(*form), "V mcVersion=1.20.1|V name=pack|");
  EXPECT_TRUE(form->File.empty());
}

// The adapter over an asynchronous "read some" source, with and without a blocking pool.
TEST(Multipart, ReadFormDrivesTheParser) {
  TempDir tmp;
  // 400000 bytes exceed the default memory allowance, so the adapter has disk writes to hand to
  // the pool. The epilogue of 100000 bytes is long enough to show whether reading stops at the
  // final boundary.
  std::string big(400000, 'z');
  std::string body = makeBody({{field("a"), "1"}, {file("f", "big.bin"), big}}, "\r\n", "",
                              std::string(100000, 'e'));
  boost::asio::thread_pool blocking(2);
  // Without the pool, ReadForm gets a null pointer and has to produce the same form.
  for (bool offload : {false, true}) {
    boost::asio::io_context io;
    std::size_t pos = 0, reads = 0;
    // Returns at most 7000 bytes however large the buffer is, like a socket with little data
    // ready. The lambda is a coroutine that reaches its captures through the closure object, so it
    // must exist until io.run() has finished.
    auto readSome = [&](std::span<char> buf) -> boost::asio::awaitable<base::Result<std::size_t>> {
      ++reads;
      std::size_t n = std::min<std::size_t>({buf.size(), body.size() - pos, 7000});
      std::copy_n(body.data() + pos, n, buf.data());
      pos += n;
      co_return n;
    };
    mp::Limits limits;
    limits.TempDir = tmp.path();
    mp::Parser parser(B, limits);
    auto fut = boost::asio::co_spawn(
        io, mp::ReadForm(parser, readSome, offload ? &blocking : nullptr), boost::asio::use_future);
    // run returns once the spawned coroutine has completed, so the future is ready and get doesn't
    // block.
    io.run();
    auto form = fut.get();
    ASSERT_TRUE(form.has_value()) << form.error().Text();
    EXPECT_EQ(form->FirstValue("a"), "1");
    EXPECT_FALSE(form->FirstFile("f")->InMemory());
    EXPECT_TRUE(content(*form->FirstFile("f")) == big);
    EXPECT_LT(pos, body.size());  // stopped at the final boundary, the epilogue unread
  }

  // A failing source ends the form with its error.
  const base::Error ErrGone{"client went away"};
  boost::asio::io_context io;
  std::size_t pos = 0;
  auto failing = [&](std::span<char> buf) -> boost::asio::awaitable<base::Result<std::size_t>> {
    // Fails on the first call after more than 100000 bytes were handed out. With at most 50000 per
    // call that is 150000 at the latest, well before the final boundary, so the error must come
    // from the source and not from the end of the body.
    if (pos > 100000) co_return base::Fail(ErrGone);
    std::size_t n = std::min<std::size_t>(buf.size(), 50000);
    std::copy_n(body.data() + pos, n, buf.data());
    pos += n;
    co_return n;
  };
  // The designated initializer sets just TempDir and leaves the other limits at their defaults.
  mp::Parser parser(B, {.TempDir = tmp.path()});
  auto fut =
      boost::asio::co_spawn(io, mp::ReadForm(parser, failing, &blocking), boost::asio::use_future);
  io.run();
  auto form = fut.get();
  ASSERT_FALSE(form.has_value());
  EXPECT_TRUE(base::Is(form.error(), ErrGone));
}

}  // namespace
