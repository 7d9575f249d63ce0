// lsctl encode / decode: the transport codec over standard input and output.
// The text goes out exactly as the codec gives it, with no line break added,
// so the output can be pasted or piped as it stands.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "licensing/codec.h"
#include "tools/commands.h"

namespace ls::tools {
namespace {

bool ReadAll(std::FILE* in, std::string& out) {
  char buf[65536];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, in);
    out.append(buf, n);
    if (n < sizeof buf) return !std::ferror(in);
  }
}

bool WriteAll(std::FILE* out, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
}

int Run(const char* name, const std::vector<std::string>& args, std::string (*codec)(std::string_view)) {
  if (!args.empty()) {
    std::cerr << "usage: lsctl " << name << " < input > output\n";
    return 2;
  }
  std::string input;
  if (!ReadAll(stdin, input)) {
    std::cerr << "lsctl " << name << ": cannot read standard input: " << std::strerror(errno) << "\n";
    return 1;
  }
  // A text that does not decode gives the empty text, which is no error.
  if (!WriteAll(stdout, codec(input))) {
    std::cerr << "lsctl " << name << ": cannot write standard output: " << std::strerror(errno) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int CmdEncode(const std::vector<std::string>& args) { return Run("encode", args, &CodecEncode); }

int CmdDecode(const std::vector<std::string>& args) { return Run("decode", args, &CodecDecode); }

}  // namespace ls::tools
