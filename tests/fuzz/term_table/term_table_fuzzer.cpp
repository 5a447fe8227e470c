// The table printer with hostile cells: the devices table shows tokens,
// addresses and serials that came from the server, which took them from
// the command line and the remote.
//
// Input: a column-count byte, then the cells separated by NUL bytes, row
// after row; the first row is the header, a short last row is filled with
// empty cells.
//
// Properties: printing never crashes; the output is the header line, the
// separator line and one line per row, each ending in "|" and a line feed
// with no other line feed in it; no control or format character
// (bidirectional overrides, zero-width characters) reaches the terminal; the
// output is valid UTF-8; every line has the same display width
// (base/unicode.h), so the columns line up.
#ifdef _WIN32
#include <io.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "termtable/term_table.h"

namespace {

// The printer writes to standard output; the output is caught in a file
// for each run: a memory file where there is one, else a file in the
// working folder that the C runtime deletes when it is closed (binary, so
// that Windows' C runtime adds no carriage returns).
class StdoutCapture {
 public:
  StdoutCapture() {
#ifdef _WIN32
    file_ = std::fopen("term_table_fuzzer.out", "w+bD");
    if (file_ == nullptr) std::abort();
    fd_ = _fileno(file_);
#else
    fd_ = memfd_create("term_table_fuzzer", 0);
#endif
    if (fd_ < 0) std::abort();
  }

  template <typename Fn>
  std::string Run(Fn fn) {
    std::fflush(stdout);
    const int out = fileno(stdout);
    const int saved = dup(out);
    if (saved < 0 || dup2(fd_, out) < 0) std::abort();
    fn();
    std::fflush(stdout);
    if (dup2(saved, out) < 0) std::abort();
    close(saved);
    const long size = static_cast<long>(lseek(fd_, 0, SEEK_END));
    if (size < 0 || lseek(fd_, 0, SEEK_SET) != 0) std::abort();
    std::string text(static_cast<std::size_t>(size), '\0');
    for (std::size_t at = 0; at < text.size();) {
      const auto n = read(fd_, text.data() + at, static_cast<unsigned>(text.size() - at));
      if (n <= 0) std::abort();
      at += static_cast<std::size_t>(n);
    }
#ifdef _WIN32
    const bool emptied = _chsize(fd_, 0) == 0;
#else
    const bool emptied = ftruncate(fd_, 0) == 0;
#endif
    if (!emptied || lseek(fd_, 0, SEEK_SET) != 0) std::abort();
    return text;
  }

 private:
#ifdef _WIN32
  std::FILE* file_ = nullptr;
#endif
  int fd_ = -1;
};

// Display width of a line as a terminal counts it; the text is valid UTF-8.
std::size_t columns(std::string_view line) {
  return static_cast<std::size_t>(zel::DisplayWidth(line));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static StdoutCapture capture;
  zel::fuzz::Input in(data, size);
  const std::size_t cols = 1 + in.Byte() % 6;
  std::vector<std::vector<std::string>> rows;
  do {
    std::vector<std::string> row;
    for (std::size_t i = 0; i < cols; ++i) row.push_back(in.Until(0));
    rows.push_back(std::move(row));
  } while (!in.empty());

  const std::string out = capture.Run([&] {
    zel::termtable::TermTable t = zel::termtable::NewTermTable(rows[0]);
    for (std::size_t r = 1; r < rows.size(); ++r) {
      FUZZ_CHECK(t.AddLine(rows[r]).ok(), "a line of the header's length was refused");
    }
    t.PrintTable();
  });

  FUZZ_CHECK(zel::fuzz::WellFormedUtf8(out), "output is not UTF-8: " + zel::fuzz::Hex(out));
  std::vector<std::string_view> lines;
  std::string_view rest(out);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    FUZZ_CHECK(nl != std::string_view::npos, "output does not end in a line feed");
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  // Header, separator, then one line per row.
  FUZZ_CHECK(lines.size() == rows.size() + 1,
             std::to_string(lines.size()) + " lines for " + std::to_string(rows.size()) + " rows");
  const std::size_t width = columns(lines[0]);
  for (std::string_view line : lines) {
    FUZZ_CHECK(!line.empty() && line.back() == '|', "a line that does not end in |");
    FUZZ_CHECK(zel::fuzz::FindControl(line) == std::string_view::npos,
               "control character in " + zel::fuzz::Hex(line));
    FUZZ_CHECK(zel::fuzz::FindFormatCharacter(line) == std::string_view::npos,
               "format character in " + zel::fuzz::Hex(line));
    FUZZ_CHECK(columns(line) == width, "lines of different widths: " + zel::fuzz::Hex(out, 1024));
  }
  return 0;
}
