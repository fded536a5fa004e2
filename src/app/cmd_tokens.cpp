// `veltra tokens [--ids] [FILE]`: the o200k_base token count of a file (standard input when no
// file is given), or with --ids the token ids as one JSON array. Special-token literals such as
// "<|endoftext|>" count as the ordinary text they are.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/cli.h"
#include "engine/tokenizer.h"

namespace veltra::app {
namespace {

struct TokensOptions {
  bool ids = false;
  std::string file;
};

// Reads the whole of fd into `out`. False with errno set on failure.
bool readAll(int fd, std::string& out) {
  struct stat st {};
  // Space is reserved only for a non-empty regular file, whose size is known in advance. Pipes and
  // terminals grow the string as they are read.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read of 0 means end of input, so empty input succeeds with empty text.
    if (n == 0) return true;
    if (n < 0) {
      // A read interrupted by a signal is retried instead of failing.
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool writeAll(std::FILE* f, const std::string& s) {
  // A single fwrite. A short write counts as failure, and the caller reports errno.
  return std::fwrite(s.data(), 1, s.size(), f) == s.size();
}

int runTokens(const TokensOptions& o) {
  std::string text;
  // A missing file name and "-" both read standard input.
  if (o.file.empty() || o.file == "-") {
    if (!readAll(STDIN_FILENO, text)) {
      std::fprintf(stderr, "Cannot read standard input: %s\n", std::strerror(errno));
      return kExitFailure;
    }
  } else {
    const int fd = ::open(o.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "Cannot open %s: %s\n", o.file.c_str(), std::strerror(errno));
      return kExitFailure;
    }
    const bool ok = readAll(fd, text);
    // errno is saved before close, which may overwrite it, so the message reports the read error.
    const int err = errno;
    ::close(fd);
    if (!ok) {
      std::fprintf(stderr, "Cannot read %s: %s\n", o.file.c_str(), std::strerror(err));
      return kExitFailure;
    }
  }

  const engine::Tokenizer& tokenizer = engine::o200kTokenizer();
  std::string out;
  if (o.ids) {
    const std::vector<std::uint32_t> ids = tokenizer.encode(text);
    // About 7 characters per id (up to six digits and a comma) plus the brackets and newline, to
    // avoid regrowing the string.
    out.reserve(ids.size() * 7 + 3);
    out.push_back('[');
    // A uint32 has at most 10 decimal digits, so 16 bytes always fit.
    char num[16];
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) out.push_back(',');
      const auto r = std::to_chars(num, num + sizeof num, ids[i]);
      out.append(num, r.ptr);
    }
    out += "]\n";
  } else {
    out = std::to_string(tokenizer.count(text)) + "\n";
  }
  // The flush result is checked too, so a write error still held in stdout's buffer is reported
  // and turns into a failure.
  if (!writeAll(stdout, out) || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "Cannot write the output: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

VELTRA_COMMAND("tokens", [](CLI::App& root, CommandContext& ctx) {
  auto opts = std::make_shared<TokensOptions>();
  auto* cmd = root.add_subcommand(
      "tokens", "Count the o200k_base tokens of FILE (standard input when absent)");
  cmd->add_flag("--ids", opts->ids, "Print the token ids as one JSON array instead of the count");
  cmd->add_option("file", opts->file, "Text file to read");
  cmd->callback([opts, &ctx] {
    // Any exception thrown while counting or encoding is reported on standard error and gives the
    // failure exit code.
    try {
      ctx.exitCode = runTokens(*opts);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      ctx.exitCode = kExitFailure;
    }
  });
});

}  // namespace veltra::app
